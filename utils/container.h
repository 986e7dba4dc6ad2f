#pragma once

#include <string>

#include "utils/roots.h"

namespace tarvi {

/// True while the container's runtime state directory exists under RuncStateDir or
/// DockerStateDir (any kind of file, symbolic links followed). An id that is empty, "." or
/// "..", or holds "/" or a NUL byte, names no container and answers false.
bool IsContainerRunning(const Roots& roots, const std::string& id);

}  // namespace tarvi
