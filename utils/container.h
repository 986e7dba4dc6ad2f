#pragma once

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/roots.h"

// Where containers are found: the runtime state roots that tell a running container, and the
// cgroups that list its threads, in the version 1 container cpuset hierarchy and where the common
// engines put them on the unified hierarchy. The sweep, the enforcement and the noise counters
// all look here.
namespace tarvi {

/// Where to look for containers; an empty list keeps the built-in one.
struct ContainerSources {
  std::vector<std::string> runtimeRoots;    // replaces DefaultRuntimeRoots
  std::vector<std::string> cgroupPatterns;  // absolute globs; replace the built-in cgroups
};

/// The runtime state roots searched when none are configured, in order: RuncStateDir,
/// DockerStateDir, ContainerdK8sStateDir, ContainerdMobyStateDir, CrunStateDir.
std::vector<std::string> DefaultRuntimeRoots(const Roots& roots);

/// True while the container's runtime state directory exists under one of `runtimeRoots`, tried
/// in order (any kind of file, symbolic links followed). An id that is empty, "." or "..", or
/// holds "/" or a NUL byte, names no container and answers false.
bool IsContainerRunning(const std::vector<std::string>& runtimeRoots, const std::string& id);

/// Glob patterns, relative to the unified hierarchy's mount point, of the container cgroups of
/// Docker (cgroupfs and systemd drivers), Podman, and containerd and CRI-O under Kubernetes
/// (systemd and cgroupfs drivers).
extern const std::vector<std::string> kUnifiedContainerCgroups;

/// The files listing container threads, in the order the fast sweep reads them.
/// Without `patterns`: "tasks" of every subdirectory of CpusetDockerDir by name (none when the
/// directory is absent), then "cgroup.threads" of every match of kUnifiedContainerCgroups under
/// the unified hierarchy that DetectCgroupLayout finds.
/// With `patterns` (absolute globs of container directories) only their matching directories:
/// "tasks" where a directory has one, else "cgroup.threads".
/// Matches of one pattern come sorted; patterns matching nothing add nothing. Fails only when
/// CpusetDockerDir exists but cannot be listed: "read dir %s failed:%v".
Result<std::vector<std::string>> ContainerTaskFiles(const Roots& roots,
                                                    const std::vector<std::string>& patterns);

/// The container cgroup directories, those whose files ContainerTaskFiles lists, in its order;
/// its error.
Result<std::vector<std::string>> ContainerDirs(const Roots& roots,
                                               const std::vector<std::string>& patterns);

/// The directory of each of the files ContainerTaskFiles answers, in order.
std::vector<std::string> DirsOf(const std::vector<std::string>& taskFiles);

}  // namespace tarvi
