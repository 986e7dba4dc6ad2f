#include "cmd/tarvigrip/request.h"

#include "client/cpuset_root.h"
#include "cpus/cpu_list.h"
#include "cpus/possible.h"
#include "oci/request.h"

namespace tarvi::tarvigrip {

const Error kErrNoCpuset(
    "the container asks for the CPUs of its cpuset but its configuration has no cpuset "
    "(linux.resources.cpu.cpus)");

Result<std::string> ResolveRequest(const std::string& request, const oci::Spec& spec,
                                   const Roots& roots) {
  if (request.empty()) return request;
  // The daemon does not run on such a kernel: saying why here beats a create that cannot work.
  if (Error err = cpus::CheckCpuLimit(roots, "tarvigrip"); err) return err;
  if (request != kOwnCpuset) return request;
  std::string cpuset = oci::CpusetOf(spec);
  if (cpuset.empty()) return kErrNoCpuset;
  // Every CPU is what a container without exclusive CPUs gets: taking them all from the rest
  // of the host is never what was meant. A list either side cannot read is left to the checks
  // every list passes.
  Result<cpus::cpuSet> own = cpus::ParseCpuList(cpuset);
  Result<cpus::cpuSet> all = cpus::ParseCpuList(client::ReadAvailableCPUs(roots));
  if (own.Ok() && all.Ok() && !all.Value().Empty() && own.Value() == all.Value()) {
    return Error::Format(
        "the container's cpuset %s is every CPU it may ask for; give the container exclusive "
        "CPUs, e.g. a Guaranteed pod with whole CPUs under the static CPU manager policy",
        cpuset.c_str());
  }
  return cpuset;
}

}  // namespace tarvi::tarvigrip
