#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/roots.h"

// Finds where the cgroup v1 cpuset controller is mounted and reads the root cpuset's CPU list,
// the set of CPUs a container may ask for.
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

/// The root cpuset's "cpuset.cpus", trimmed; "" when the controller is not mounted or its
/// cpuset.cpus or cpuset.mems cannot be read. Logs a warning when the tables cannot be parsed.
std::string ReadAvailableCPUs(const Roots& roots);

}  // namespace tarvi::client
