#pragma once

#include <string>
#include <vector>

#include "utils/roots.h"

namespace tarvi {

/// The runtime state roots searched when none are configured, in order: RuncStateDir,
/// DockerStateDir, ContainerdK8sStateDir, ContainerdMobyStateDir, CrunStateDir.
std::vector<std::string> DefaultRuntimeRoots(const Roots& roots);

/// True while the container's runtime state directory exists under one of `runtimeRoots`, tried
/// in order (any kind of file, symbolic links followed). An id that is empty, "." or "..", or
/// holds "/" or a NUL byte, names no container and answers false.
bool IsContainerRunning(const std::vector<std::string>& runtimeRoots, const std::string& id);

}  // namespace tarvi
