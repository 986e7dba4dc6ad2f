#pragma once

#include <string>
#include <vector>

// The process's mount table (<proc>/self/mountinfo), read where a cgroup hierarchy is mounted.
namespace tarvi {

/// One line of a mountinfo text.
struct MountEntry {
  std::string mountPoint;                 // unescaped
  std::string fsType;                     // "cgroup", "cgroup2", "tmpfs" ...
  std::vector<std::string> superOptions;  // for cgroup v1 the controllers among them
};

/// The entries of a mountinfo text in table order; lines too short to hold a mount point, a
/// separator and a file system type are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

/// The mount point of the first cgroup2 mount in `mounts`; "" when there is none.
std::string FirstCgroup2Mount(const std::vector<MountEntry>& mounts);

}  // namespace tarvi
