#include "plugins/cpuiso/audit.h"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "oci/oci.h"
#include "oci/request.h"
#include "utils/sys_error.h"

namespace tarvi::plugins::cpuiso {

std::string BundleFromState(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  if (auto b = doc.find("bundle"); b != doc.end() && b->is_string()) return b->get<std::string>();
  auto config = doc.find("config");
  if (config == doc.end() || !config->is_object()) return "";
  auto labels = config->find("labels");
  if (labels == config->end() || !labels->is_array()) return "";
  constexpr std::string_view kPrefix = "bundle=";
  for (const auto& l : *labels) {
    if (!l.is_string()) continue;
    const std::string& s = l.get_ref<const std::string&>();
    if (s.starts_with(kPrefix)) return s.substr(kPrefix.size());
  }
  return "";
}

std::vector<Unisolated> FindUnisolated(const std::vector<std::string>& runtimeRoots,
                                       const std::function<bool(const std::string&)>& held) {
  std::map<std::string, std::string> found;  // by ID: sorted, and one answer per ID
  for (const std::string& root : runtimeRoots) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string id = it->path().filename().string();
      if (found.contains(id) || !it->is_directory(ec) || held(id)) continue;
      std::string bundle;
      for (const char* name : {"state.json", "status"}) {
        if (Result<std::string> text = ReadFile(it->path().string() + "/" + name); text.Ok()) {
          bundle = BundleFromState(text.Value());
          if (!bundle.empty()) break;
        }
      }
      if (bundle.empty()) continue;
      Result<oci::Spec> spec = FillSpec(bundle + "/config.json");
      if (!spec.Ok()) continue;
      std::string asked = oci::IsolationRequest(spec.Value());
      if (!asked.empty()) found[id] = asked;
    }
  }
  std::vector<Unisolated> out;
  for (auto& [id, asked] : found) out.push_back({.id = id, .asked = asked});
  return out;
}

}  // namespace tarvi::plugins::cpuiso
