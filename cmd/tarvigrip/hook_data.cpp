/*
 * Prepares what the hook actions work on and gives the process its way out. prepareHookData builds
 * the path of the bundle's config.json with JoinPath, has FillSpec read it and pairs the result
 * with a copy of the state.
 */
#include "cmd/tarvigrip/hook_data.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "utils/log.h"

namespace tarvi::tarvigrip {
namespace {

// Lexical cleaning: repeated slashes, "." and ".." resolved, no trailing slash.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing to
      // remove it is dropped under a root, so "/.." gives "/", and kept in a relative path, so
      // "b/../.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Joining an empty `dir` with a slash would turn a relative name into a path from the root.
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + "/" + name);
}

Result<hookData> prepareHookData(const oci::State& state) {
  std::string path = JoinPath(state.bundle, "config.json");
  Result<oci::Spec> spec = FillSpec(path);
  if (!spec.Ok()) {
    log::Errorf("Failed to load spec for container %s: %s", state.id.c_str(),
                spec.Err().Message().c_str());
    return spec.Err();
  }
  return hookData{.spec = spec.TakeValue(), .state = state};
}

void exitNow(int status) {
  // _exit does not flush the C streams, so output still in their buffers would be lost without
  // this.
  fflush(nullptr);
  _exit(status);
}

}  // namespace tarvi::tarvigrip
