#pragma once

#include <string>

#include "utils/roots.h"

// Finds the CPUs a container may ask for (the client checks a request against them, the daemon
// refuses a CPU outside them): the root cpuset's CPU list where the cgroup v1 cpuset
// controller is mounted, otherwise the root of the unified hierarchy or the online CPUs.
namespace tarvi::cpus {

/// The available CPU list, trimmed, from the hierarchies DetectCgroupLayout finds. With a v1
/// cpuset hierarchy (hybrid hosts too): its root's "cpuset.cpus", "" when that or "cpuset.mems"
/// cannot be read. Without one, under the unified hierarchy: the root's "cpuset.cpus.effective"
/// (with "cpuset.mems.effective"), else <sys>/devices/system/cpu/online (with node/online); ""
/// without a unified hierarchy or when neither pair can be read.
std::string ReadAvailableCPUs(const Roots& roots);

}  // namespace tarvi::cpus
