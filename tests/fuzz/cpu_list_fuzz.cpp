// The CPU list text: the highest CPU, then the expansion, in the order a create request runs
// them, against the properties the daemon relies on; and the same text read as the kernel's
// list and mask files are, whose CPUs must read back the same once written.
#include <cstdlib>

#include "client/cpu_list.h"
#include "cpus/cpu_list.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void kernelTexts(const std::string& text) {
  using namespace tarvi;
  if (Result<cpus::cpuSet> l = cpus::ParseCpuList(text); l.Ok()) {
    Result<cpus::cpuSet> again = cpus::ParseCpuList(cpus::FormatCpuList(l.Value()));
    if (!again.Ok() || !(again.Value() == l.Value())) abort();
  }
  if (Result<cpus::cpuSet> m = cpus::ParseCpuMask(text); m.Ok()) {
    Result<cpus::cpuSet> again = cpus::ParseCpuMask(cpus::FormatCpuMask(m.Value()));
    if (!again.Ok() || !(again.Value() == m.Value())) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvi;
  fuzz::QuietDebugLog();
  std::string text = fuzz::Text(data, size);
  kernelTexts(text);
  Result<int64_t> max = client::maxCPU(text);
  if (!max.Ok()) return 0;
  // Only texts whose highest CPU the host has reach the expansion; a large host has 8192.
  if (max.Value() > 8191) return 0;
  Result<std::vector<uint32_t>> list = client::cvtCPUStr(text);
  if (!list.Ok()) return 0;
  if (list.Value().size() > client::kMaxCPUListItems) abort();
  for (uint32_t cpu : list.Value()) {
    if (cpu > static_cast<uint64_t>(max.Value())) abort();
  }
  (void)client::isContainZeroCPU(list.Value());
  return 0;
}
