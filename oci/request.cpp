#include "oci/request.h"

#include <nlohmann/json.hpp>

#include "oci/json_scan.h"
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

// The file name of a path or an argument.
std::string_view fileName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isHookEntry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  if (auto p = entry.find("path"); p != entry.end() && p->is_string() &&
                                   fileName(p->get_ref<const std::string&>()) == kHookProgram) {
    return true;
  }
  auto args = entry.find("args");
  return args != entry.end() && args->is_array() && !args->empty() && (*args)[0].is_string() &&
         fileName((*args)[0].get_ref<const std::string&>()) == kHookProgram;
}

}  // namespace

bool RunsIsolationHook(std::string_view config) {
  // The scanner bounds the nesting before the tree is built.
  JSONScan scan = ScanJSONValue(config);
  if (scan.outcome != JSONScan::Outcome::Value) return false;
  nlohmann::json doc = nlohmann::json::parse(config.substr(0, scan.end), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return false;
  // Only the stages that run before the container's process can isolate it.
  for (const char* stage : {"prestart", "createRuntime"}) {
    auto list = hooks->find(stage);
    if (list == hooks->end() || !list->is_array()) continue;
    for (const nlohmann::json& entry : *list) {
      if (isHookEntry(entry)) return true;
    }
  }
  return false;
}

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
