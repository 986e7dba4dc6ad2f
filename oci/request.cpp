#include "oci/request.h"

#include "oci/pod.h"

namespace tarvi::oci {
namespace {

const char kIsolationCores[] = "ISOLATION_CORES";

// The environment's request; false when no entry names it.
bool envRequest(const Spec& spec, std::string* out) {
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

}  // namespace

std::string IsolationRequest(const Spec& spec) {
  // A pod's annotations reach its sandbox too, which runs no workload of its own.
  if (IsPodSandbox(spec.annotations)) return "";
  std::string request;
  if (envRequest(spec, &request)) return request;
  auto it = spec.annotations.find(std::string(kIsolationAnnotation));
  return it == spec.annotations.end() ? "" : it->second;
}

std::string CpusetOf(const Spec& spec) {
  if (spec.linuxConfig && spec.linuxConfig->resources && spec.linuxConfig->resources->cpu) {
    return spec.linuxConfig->resources->cpu->cpus;
  }
  return "";
}

}  // namespace tarvi::oci
