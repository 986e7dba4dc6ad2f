#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/roots.h"

// Finds the CPUs a container may ask for: the root cpuset's CPU list where the cgroup v1 cpuset
// controller is mounted, otherwise the root of the unified hierarchy or the online CPUs.
namespace tarvi::client {

/// One cgroup v1 mount of the mount table.
struct CgroupMount {
  std::string mountpoint;
  std::vector<std::string> subsystems;
};

/// Controller names of the process's cgroup file ("3:cpuset:/" gives cpuset; "name=systemd" is
/// kept whole). "invalid cgroup entry: ..." for a line with fewer than two colons.
Result<std::vector<std::string>> ParseCgroupFile(const std::string& text);

/// The cgroup v1 mounts of a mountinfo text that carry at least one of `subsystems`; each
/// controller is taken from its first mount only.
std::vector<CgroupMount> ParseCgroupMounts(const std::string& mountinfo,
                                           const std::vector<std::string>& subsystems);

/// Controller name to mount point, from <proc>/self/mountinfo and <proc>/self/cgroup; errors
/// read "Failed to parse cgroup information: <cause>".
Result<std::map<std::string, std::string>> FindCgroupMountpoints(const Roots& roots);

/// The available CPU list, trimmed. With a v1 cpuset mount (hybrid hosts too): its root's
/// "cpuset.cpus", "" when that or "cpuset.mems" cannot be read. Without one, under the first
/// cgroup2 mount: the root's "cpuset.cpus.effective" (with "cpuset.mems.effective"), else
/// <sys>/devices/system/cpu/online (with node/online); "" without a cgroup2 mount or when
/// neither pair can be read. Logs a warning when the tables cannot be parsed.
std::string ReadAvailableCPUs(const Roots& roots);

}  // namespace tarvi::client
