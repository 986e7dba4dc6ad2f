/*
 * Turns a list of kernel piece names into flags, words the daemon's log lines from the features in
 * use, and finds or mounts the tracefs libbpf would read. StartLine relies on EventsInKernel to
 * weigh the event mode and the hook together, while HookLine looks at the hook alone. The tracefs
 * functions agree on one lookup order, the debugfs path first, and MountTracefs acts only on what
 * TracefsMissing answers.
 */
#include "kernel/features.h"

#include <linux/magic.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "utils/sys_error.h"

namespace tarvi::kernel {

Result<Pieces> ParsePieces(std::string_view list) {
  Pieces p;
  // Ties each accepted name to the flag it sets; a piece without a row here is refused as unknown.
  const std::pair<const char*, bool Pieces::*> names[] = {
      {"task_from_vpid", &Pieces::taskFromVpid},
      {"css_task_iter", &Pieces::cssTaskIter},
      {"cgroup_iter", &Pieces::cgroupIter},
      {"task_iter", &Pieces::taskIter},
      {"setaffinity_event", &Pieces::setaffinityEvent},
      {"trampoline", &Pieces::trampoline},
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop; for "task_iter," it is empty
    // after the first item too, so a trailing comma is harmless.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    bool known = false;
    for (const auto& [name, field] : names) {
      if (item == name) {
        p.*field = true;
        known = true;
      }
    }
    // One unknown name fails the whole list, and flags already set are dropped with it.
    if (!known) return Error("unknown kernel piece " + std::string(item));
  }
  return p;
}

bool EventsInKernel(const Features& f) {
  // ByNumber under the trampoline gives true, but Off gives false whatever the hook.
  return f.events == Events::InKernel ||
         (f.events != Events::Off && f.hook == EventHook::Trampoline);
}

std::string StartLine(const Features& f) {
  std::vector<std::string> on = {"listing"};
  std::vector<std::string> other;
  if (EventsInKernel(f)) {
    on.push_back("events");
  } else if (f.events == Events::ByNumber) {
    other.push_back("events resolved by the daemon: " + f.eventsWhy);
  } else {
    other.push_back("events off: " + f.eventsWhy);
  }
  if (f.containers == ContainerListing::CgroupIter) {
    on.push_back("container listing");
  } else if (f.containers == ContainerListing::TaskIter) {
    other.push_back("container listing through the task iterator: " + f.containersWhy);
  } else {
    other.push_back("container listing walks /proc: " + f.containersWhy);
  }
  std::string line = other.empty() ? "kernel events on: " : "kernel events partly on: ";
  for (size_t i = 0; i < on.size(); i++) line += (i ? ", " : "") + on[i];
  for (const std::string& o : other) line += "; " + o;
  return line;
}

std::string HookLine(const Features& f) {
  if (f.hook == EventHook::Trampoline) {
    return "escape events come from the kernel's affinity change (fexit on __sched_setaffinity)";
  }
  if (f.hook == EventHook::SetaffinityExit) {
    return "escape events come from the exit of sched_setaffinity alone";
  }
  return "escape events come from the exit of every system call: " + f.hookWhy;
}

bool HasSetaffinityEvent(const std::string& sys) {
  const std::string debugfs = sys + "/kernel/debug/tracing";
  // Existence alone decides: once the debugfs path is there, the other is not tried, even if the
  // event is absent.
  const std::string root = ::access(debugfs.c_str(), F_OK) == 0 ? debugfs : sys + "/kernel/tracing";
  return ::access((root + "/events/syscalls/sys_exit_sched_setaffinity/id").c_str(), R_OK) == 0;
}

Result<bool> TracefsMissing(const Roots& roots) {
  if (::access((roots.sys + "/kernel/debug/tracing").c_str(), F_OK) == 0) return false;
  Result<uint64_t> type = roots.fsType(roots.sys + "/kernel/tracing");
  if (!type.Ok()) return type.Err();
  return type.Value() != TRACEFS_MAGIC;
}

Result<bool> MountTracefs(const Roots& roots) {
  Result<bool> missing = TracefsMissing(roots);
  // Passes on an error, or false when there is nothing to mount.
  if (!missing.Ok() || !missing.Value()) return missing;
  const std::string at = roots.sys + "/kernel/tracing";
  // These flags restrict this mount point only; options for the shared superblock would go in the
  // last argument, which stays null.
  const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (::mount("tracefs", at.c_str(), "tracefs", flags, nullptr) != 0) {
    return Error::Format("mount tracefs on %s: %s", at.c_str(), ErrnoText(errno).c_str());
  }
  return true;
}

}  // namespace tarvi::kernel
