#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

// What the kernel layer runs, feature by feature, and the kernel pieces each one needs. Each
// feature is probed and loaded on its own: a missing piece costs its feature only.
namespace tarvi::kernel {

/// Kernel pieces a feature needs, each newer than the task iterator (5.8).
struct Pieces {
  bool taskFromVpid = false;  // bpf_task_from_vpid (6.13)
  bool cssTaskIter = false;   // the css task iterator (6.7)
  bool cgroupIter = false;    // the cgroup iterator (6.1)
  bool taskIter = false;      // the task iterator (5.8)
  bool operator==(const Pieces&) const = default;
};

/// The pieces named in a comma-separated list of task_from_vpid, css_task_iter, cgroup_iter
/// and task_iter (spaces and empty items ignored). "unknown kernel piece %s" otherwise.
Result<Pieces> ParsePieces(std::string_view list);

/// How escapes are reported.
enum class Events {
  InKernel,  // the kernel finds every target itself
  ByNumber,  // a target named by number reaches the daemon as that number
  Off,
};

/// How the container step lists the container cgroups' threads.
enum class ContainerListing {
  CgroupIter,  // the cgroup iterator with the css task iterator
  TaskIter,    // every task, filtered by cgroup id in the kernel
  Off,         // the step reads the cgroup files
};

/// What an opened kernel layer runs; the task listing is always on. A "why" says what a
/// feature lacks, when it runs a lesser way or not at all.
struct Features {
  Events events = Events::InKernel;
  std::string eventsWhy;
  ContainerListing containers = ContainerListing::CgroupIter;
  std::string containersWhy;
  bool operator==(const Features&) const = default;
};

/// The daemon's one start line for `f`: "kernel events on: listing, events, container listing"
/// when all run in the kernel, else "kernel events partly on: <those that do>; <each other
/// feature, how it runs>: <why>".
std::string StartLine(const Features& f);

}  // namespace tarvi::kernel
