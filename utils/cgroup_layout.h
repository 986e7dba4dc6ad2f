#pragma once

#include <string>

#include "utils/roots.h"

// Which cgroup hierarchies the host offers, told by the file system type <sys>/fs/cgroup and the
// directories in it have now, not by the mount table: a mount that the mount table still lists
// but a later mount hides does not count.
namespace tarvi {

/// Where the hierarchies the daemon and its clients read are mounted.
struct CgroupLayout {
  std::string cpuset;   // root of the version 1 cpuset hierarchy; "" when there is none
  std::string unified;  // root of the unified (cgroup2) hierarchy; "" when there is none
};

/// <sys>/fs/cgroup of type cgroup2: the unified hierarchy alone. Otherwise the cpuset root is
/// <sys>/fs/cgroup/cpuset when that is a version 1 hierarchy, and the unified root is
/// <sys>/fs/cgroup/unified when that is of type cgroup2 (the hybrid layout). A path that
/// cannot be examined holds no hierarchy; never fails.
CgroupLayout DetectCgroupLayout(const Roots& roots);

}  // namespace tarvi
