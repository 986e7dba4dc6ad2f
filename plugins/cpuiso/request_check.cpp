/*
 * Reads which CPUs the host has and holds a create request's list against them, going from the
 * cheapest check to the dearest.
 */
#include "plugins/cpuiso/request_check.h"

#include "cpus/cpu_list.h"
#include "cpus/cpuset_root.h"
#include "cpus/possible.h"
#include "utils/sys_error.h"

namespace tarvi::plugins::cpuiso {

HostCpus ReadHostCpus(const Roots& roots) {
  HostCpus host;
  std::string text = cpus::ReadAvailableCPUs(roots);
  // Empty text counts as unknown; taken as a set of no CPUs, it would refuse every request that
  // names one.
  if (Result<cpus::cpuSet> set = cpus::ParseCpuList(text); !text.empty() && set.Ok()) {
    host.available = set.Value();
  }
  if (Result<uint32_t> ids = cpus::PossibleCpuIds(roots); ids.Ok()) host.count = ids.Value();
  return host;
}

Error CheckRequestLength(size_t entries, const HostCpus& host) {
  if (entries <= host.count) return {};
  return Error::Format("cpu list of %zu entries is longer than the host's %zu cpus", entries,
                       host.count);
}

Error CheckRequestCpus(const std::vector<uint32_t>& cpus, const HostCpus& host) {
  if (Error err = CheckRequestLength(cpus.size(), host); err) return err;
  // A pass of its own, so CPU 0 is reported ahead of an unavailable CPU that stands earlier in the
  // list.
  for (uint32_t c : cpus) {
    if (c == 0) return Error("Contain 0 core");
  }
  if (!host.available) return {};
  for (uint32_t c : cpus) {
    if (!host.available->Has(c)) {
      return Error::Format("requested CPUs are not available - requested %s, available:%s",
                           cpus::FormatCpuList(cpus).c_str(),
                           cpus::FormatCpuList(*host.available).c_str());
    }
  }
  return {};
}

}  // namespace tarvi::plugins::cpuiso
