#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/roots.h"

// What the kernel layer runs, feature by feature, and the kernel pieces each one needs. Each
// feature is probed and loaded on its own: a missing piece costs its feature only.
namespace tarvi::kernel {

/// Kernel pieces a feature needs, each newer than the task iterator (5.8).
struct Pieces {
  bool taskFromVpid = false;  // bpf_task_from_vpid (6.13)
  bool cssTaskIter = false;   // the css task iterator (6.7)
  bool cgroupIter = false;    // the cgroup iterator (6.1)
  bool taskIter = false;      // the task iterator (5.8)
  // sched_setaffinity's own exit event, named by tracefs: without it every system call's exit
  // runs the escape program
  bool setaffinityEvent = false;
  // __sched_setaffinity in the kernel's BTF, where an fexit program sees the task itself
  bool trampoline = false;
  bool operator==(const Pieces&) const = default;
};

/// The pieces named in a comma-separated list of task_from_vpid, css_task_iter, cgroup_iter,
/// task_iter, setaffinity_event and trampoline (spaces and empty items ignored). "unknown kernel
/// piece %s" otherwise.
Result<Pieces> ParsePieces(std::string_view list);

/// How escapes are reported. The trampoline sees each target itself: with it a target is never
/// named by number, and `events` says how the exit programs would find one without it.
enum class Events {
  InKernel,  // the kernel finds every target itself
  ByNumber,  // a target named by number reaches the daemon as that number
  Off,
};

/// Where the escape program runs, from the best.
enum class EventHook {
  Trampoline,        // an fexit program on __sched_setaffinity, on the task itself
  SetaffinityExit,   // the exit of sched_setaffinity alone
  EverySyscallExit,  // the exit of every system call
};

/// How the container step lists the container cgroups' threads.
enum class ContainerListing {
  CgroupIter,  // the cgroup iterator with the css task iterator
  TaskIter,    // every task, filtered by cgroup id in the kernel
  Off,         // the step reads the cgroup files
};

/// What an opened kernel layer runs; the task listing is always on. A "why" says what a
/// feature lacks, when it runs a lesser way or not at all. `hookWhy` says why the exit event
/// cannot serve and `trampolineWhy` why the trampoline does not run, whichever hook runs: each
/// names the way down when a better hook fails.
struct Features {
  Events events = Events::InKernel;
  std::string eventsWhy;
  EventHook hook = EventHook::Trampoline;
  std::string hookWhy;
  std::string trampolineWhy;
  ContainerListing containers = ContainerListing::CgroupIter;
  std::string containersWhy;
  bool operator==(const Features&) const = default;
};

/// Whether every escape's target is found in the kernel: by the trampoline, which sees it, or by
/// the exit programs through bpf_task_from_vpid.
bool EventsInKernel(const Features& f);

/// The daemon's one start line for `f`: "kernel events on: listing, events, container listing"
/// when all run in the kernel, else "kernel events partly on: <those that do>; <each other
/// feature, how it runs>: <why>".
std::string StartLine(const Features& f);

/// Where the escape events come from, for the daemon's log while they are on: "escape events
/// come from the kernel's affinity change (fexit on __sched_setaffinity)", "escape events come
/// from the exit of sched_setaffinity alone", or "escape events come from the exit of every
/// system call: <why>".
std::string HookLine(const Features& f);

/// Whether the tracefs libbpf looks in (<sys>/kernel/debug/tracing when that exists, else
/// <sys>/kernel/tracing) names the sched_setaffinity exit event the escape program attaches to.
bool HasSetaffinityEvent(const std::string& sys);

/// Whether libbpf would find no tracefs: it looks in <sys>/kernel/tracing (there is no
/// <sys>/kernel/debug/tracing) and what is mounted there is no tracefs, as `roots.fsType` tells;
/// its error when it cannot tell.
Result<bool> TracefsMissing(const Roots& roots);

/// Mounts tracefs on <sys>/kernel/tracing, as systemd does at boot, when TracefsMissing says so;
/// true when it mounted it. Without options: the host has one tracefs superblock, and options
/// given to any mount of it would change who may read every tracefs mount.
Result<bool> MountTracefs(const Roots& roots);

}  // namespace tarvi::kernel
