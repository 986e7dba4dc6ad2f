/*
 * Checks the texts of the policy options, turns them into a Policy and holds a CPU list to the
 * container's cpuset. PolicyOf reports no errors of its own, so texts should have passed the three
 * value checks before they reach it.
 */
#include "cmd/tarvigrip/policy.h"

#include "cpus/cpu_list.h"
#include "oci/request.h"
#include "utils/duration.h"

namespace tarvi::tarvigrip {

Error CheckOutsideCpusetValue(const std::string& v) {
  if (v != "log" && v != "refuse") return Error("must be log or refuse");
  return {};
}

Error CheckDaemonDownValue(const std::string& v) {
  if (v != "start" && v != "refuse") return Error("must be start or refuse");
  return {};
}

Error CheckDialTimeoutValue(const std::string& v) {
  Result<std::chrono::nanoseconds> d = ParseDuration(v);
  if (!d.Ok()) return d.Err();
  // PolicyOf cuts the duration to whole milliseconds, so anything shorter, such as 999us, would
  // become a wait of 0.
  if (d.Value() < std::chrono::milliseconds(1)) return Error("must be at least 1ms");
  return {};
}

Policy PolicyOf(const std::string& outsideCpuset, const std::string& daemonDown,
                const std::string& dialTimeout) {
  Policy p;
  p.refuseOutsideCpuset = outsideCpuset == "refuse";
  p.refuseDaemonDown = daemonDown == "refuse";
  // A text that does not parse leaves the default timeout of Policy in place.
  if (Result<std::chrono::nanoseconds> d = ParseDuration(dialTimeout); d.Ok()) {
    p.dialTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(d.Value());
  }
  return p;
}

Error CheckWithinCpuset(const std::string& list, const oci::Spec& spec) {
  Result<cpus::cpuSet> asked = cpus::ParseCpuList(list);
  if (!asked.Ok()) return {};
  const std::string cpuset = oci::CpusetOf(spec);
  if (cpuset.empty()) {
    return Error::Format(
        "the CPU list %s is refused: the container has no cpuset (--cpus-outside-cpuset refuse)",
        list.c_str());
  }
  Result<cpus::cpuSet> own = cpus::ParseCpuList(cpuset);
  // A cpuset that does not parse counts as owning no CPU, so the whole list is outside it.
  // Otherwise 1-7 against 2-3 leaves 1,4-7 and is refused, while 2 against 2-3 leaves nothing and
  // passes.
  cpus::cpuSet outside = own.Ok() ? cpus::Without(asked.Value(), own.Value()) : asked.Value();
  if (outside.Empty()) return {};
  return Error::Format(
      "the CPU list %s names CPUs %s outside the container's cpuset %s "
      "(--cpus-outside-cpuset refuse)",
      list.c_str(), cpus::FormatCpuList(outside).c_str(), cpuset.c_str());
}

}  // namespace tarvi::tarvigrip
