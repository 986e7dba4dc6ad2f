#pragma once

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/roots.h"

// Where the sweep finds containers: the runtime state roots that tell a running container, and
// the cgroups that list its threads, in the version 1 container cpuset hierarchy and where the
// common engines put them on the unified hierarchy.
namespace tarvi::enforce {

/// Where the sweep looks for containers; an empty list keeps the built-in one.
struct ContainerSources {
  std::vector<std::string> runtimeRoots;    // replaces DefaultRuntimeRoots
  std::vector<std::string> cgroupPatterns;  // absolute globs; replace the built-in cgroups
};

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

}  // namespace tarvi::enforce
