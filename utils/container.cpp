#include "utils/container.h"

#include <sys/stat.h>

namespace tarvi {

std::vector<std::string> DefaultRuntimeRoots(const Roots& roots) {
  return {RuncStateDir(roots), DockerStateDir(roots), ContainerdK8sStateDir(roots),
          ContainerdMobyStateDir(roots), CrunStateDir(roots)};
}

bool IsContainerRunning(const std::vector<std::string>& runtimeRoots, const std::string& id) {
  // The id is one path component: anything that would climb or descend names no container.
  if (id.empty() || id == "." || id == ".." ||
      id.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return false;
  }
  for (const std::string& dir : runtimeRoots) {
    struct stat st;
    if (::stat((dir + "/" + id).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace tarvi
