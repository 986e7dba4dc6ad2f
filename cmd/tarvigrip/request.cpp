#include "cmd/tarvigrip/request.h"

#include "client/cpuset_root.h"
#include "cpus/cpu_list.h"
#include "oci/pod.h"

namespace tarvi::tarvigrip {
namespace {

const char kIsolationCores[] = "ISOLATION_CORES";

// The environment's request; false when no entry names it.
bool envRequest(const oci::Spec& spec, std::string* out) {
  if (!spec.process) return false;
  bool found = false;
  for (const auto& entry : spec.process->env) {
    // Exactly one "=": an entry such as ISOLATION_CORES=1=2 is no request.
    size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) continue;
    if (entry.compare(0, eq, kIsolationCores) == 0) {
      *out = entry.substr(eq + 1);
      found = true;
    }
  }
  return found;
}

std::string cpusetOf(const oci::Spec& spec) {
  if (spec.linuxConfig && spec.linuxConfig->resources && spec.linuxConfig->resources->cpu) {
    return spec.linuxConfig->resources->cpu->cpus;
  }
  return "";
}

}  // namespace

const Error kErrNoCpuset(
    "the container asks for the CPUs of its cpuset but its configuration has no cpuset "
    "(linux.resources.cpu.cpus)");

std::string ReadRequest(const oci::Spec& spec) {
  // A pod's annotations reach its sandbox too, which runs no workload of its own.
  if (oci::IsPodSandbox(spec.annotations)) return "";
  std::string request;
  if (envRequest(spec, &request)) return request;
  auto it = spec.annotations.find(std::string(oci::kIsolationAnnotation));
  return it == spec.annotations.end() ? "" : it->second;
}

Result<std::string> ResolveRequest(const std::string& request, const oci::Spec& spec,
                                   const Roots& roots) {
  if (request != kOwnCpuset) return request;
  std::string cpuset = cpusetOf(spec);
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
