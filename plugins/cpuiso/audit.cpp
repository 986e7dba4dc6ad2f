#include "plugins/cpuiso/audit.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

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

namespace {

// Whether the bundle's runtime is our wrapper: the runc shim of containerd (which Docker runs
// too) keeps the runtime binary it was told to use in "options.json" beside the configuration.
bool runByWrapper(const std::string& bundle) {
  Result<std::string> text = ReadFile(bundle + "/options.json");
  if (!text.Ok()) return false;
  nlohmann::json doc = nlohmann::json::parse(text.Value(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto binary = doc.find("binary_name");
  if (binary == doc.end() || !binary->is_string()) return false;
  const std::string& path = binary->get_ref<const std::string&>();
  return path.substr(path.rfind('/') + 1) == kWrapperProgram;
}

// What the container whose state is in `stateDir` asks for; nothing when its state or
// configuration cannot be read, "" when it asks for nothing or never asked the hook.
std::optional<std::string> readRequest(const std::string& stateDir) {
  std::string bundle;
  for (const char* name : {"state.json", "status"}) {
    if (Result<std::string> text = ReadFile(stateDir + "/" + name); text.Ok()) {
      bundle = BundleFromState(text.Value());
      if (!bundle.empty()) break;
    }
  }
  if (bundle.empty()) return std::nullopt;
  Result<std::string> text = ReadSpecFile(bundle + "/config.json");
  if (!text.Ok()) return std::nullopt;
  Result<oci::Spec> spec = oci::DecodeSpec(text.Value());
  if (!spec.Ok()) return std::nullopt;
  std::string asked = oci::IsolationRequest(spec.Value());
  // A container the hook never runs for (a pod without the RuntimeClass) sets the variable for
  // its own reasons: it asked nobody, so nobody failed it.
  if (asked.empty() || oci::RunsIsolationHook(text.Value()) || runByWrapper(bundle)) {
    return asked;
  }
  return "";
}

// readRequest through the cache, when there is one and the directory's inode is known.
std::optional<std::string> requestOf(const std::string& dir, AuditCache* cache,
                                     std::set<std::string>& seen) {
  struct stat st {};
  if (cache == nullptr || ::stat(dir.c_str(), &st) != 0) return readRequest(dir);
  seen.insert(dir);
  const int64_t changedNs = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  auto c = cache->byDir.find(dir);
  if (c != cache->byDir.end() && c->second.inode == st.st_ino &&
      c->second.changedNs == changedNs) {
    return c->second.asked;
  }
  std::optional<std::string> asked = readRequest(dir);
  if (asked) {
    cache->byDir[dir] = {.inode = st.st_ino, .changedNs = changedNs, .asked = *asked};
  } else {
    cache->byDir.erase(dir);
  }
  return asked;
}

}  // namespace

std::vector<Unisolated> FindUnisolated(const std::vector<std::string>& runtimeRoots,
                                       const std::function<bool(const std::string&)>& held,
                                       AuditCache* cache) {
  std::map<std::string, std::string> found;  // by ID: sorted, and one answer per ID
  std::set<std::string> seen;                 // the state directories looked at
  for (const std::string& root : runtimeRoots) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string id = it->path().filename().string();
      if (found.contains(id) || !it->is_directory(ec) || held(id)) continue;
      std::optional<std::string> asked = requestOf(it->path().string(), cache, seen);
      if (asked && !asked->empty()) found[id] = *asked;
    }
  }
  if (cache != nullptr) {
    std::erase_if(cache->byDir, [&](const auto& e) { return !seen.contains(e.first); });
  }
  std::vector<Unisolated> out;
  for (auto& [id, asked] : found) out.push_back({.id = id, .asked = asked});
  return out;
}

}  // namespace tarvi::plugins::cpuiso
