#include "kernel/bpf_loader.h"

#include <unistd.h>

#include <bpf/libbpf.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "utils/log.h"
#include "utils/sys_error.h"

namespace tarvi::kernel {
namespace {

// libbpf explains its own failures; they help whoever debugs a refused load.
int libbpfPrint(enum libbpf_print_level level, const char* fmt, va_list ap) {
  if (level == LIBBPF_DEBUG) return 0;
  std::string text = VSprintf(fmt, ap);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log::Debugf("libbpf: %s", text.c_str());
  return 0;
}

}  // namespace

void RouteLibbpfLog() {
  static std::once_flag printSet;
  std::call_once(printSet, [] { libbpf_set_print(libbpfPrint); });
}

Error BpfError(const char* what, int err) {
  if (err < 0) err = -err;
  return Error::Format("%s: %s", what, ErrnoText(err).c_str());
}

Error CheckKernelBtf(const Roots& roots) {
  const std::string btf = VmlinuxBtf(roots);
  if (::access(btf.c_str(), R_OK) != 0) {
    return Error::Format("the kernel has no BTF (%s: %s)", btf.c_str(), ErrnoText(errno).c_str());
  }
  return {};
}

Result<int> PossibleCpus() {
  const int possible = libbpf_num_possible_cpus();
  if (possible <= 0) return BpfError("count the possible CPUs", possible);
  return possible;
}

}  // namespace tarvi::kernel
