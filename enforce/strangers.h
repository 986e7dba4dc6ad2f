#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpus/cpu_set.h"
#include "utils/cgroup_layout.h"
#include "utils/error.h"
#include "utils/roots.h"

// Strangers: tasks whose mask lies wholly on isolated CPUs but that provably belong to none of
// the records holding them. A pass cannot tell such a task by its mask, which is exactly what
// the record's own container tasks have; it tells it by cgroup, as the container step and the
// noise counters do: a task in none of the record's container cgroups is not the record's.
namespace tarvi::enforce {

using cpus::cpuSet;

/// What the daemon does with the strangers a pass finds.
enum class StrangerPolicy {
  Report,  // list, count and log them; leave their masks alone
  Move,    // also move each to the CPUs its cpuset allows that are not isolated
};

/// "report" or "move"; nothing for any other text.
std::optional<StrangerPolicy> ParseStrangerPolicy(std::string_view text);

/// A record as the judgement sees it.
struct Holder {
  std::string id;     // the container ID, as the container cgroups name it
  cpuSet cpus;        // the CPUs it holds
  bool manual = false;  // kept by hand: no container, so no task is provably not its
};

/// A task found on isolated CPUs that is not their record's.
struct Stranger {
  pid_t pid = 0;
  pid_t tid = 0;
  std::string comm;
  cpuSet cpus;         // its mask, all isolated
  std::string holder;  // the record holding the lowest of its CPUs
  std::string cgroup;  // the task's cpuset cgroup directory where there is one, else unified
  bool operator==(const Stranger&) const = default;
};

/// A task's cgroup directories, absolute, "" where not known.
struct TaskCgroups {
  std::string unified;  // in the unified hierarchy
  std::string cpuset;   // in the version 1 cpuset hierarchy
  /// The known ones, unified first.
  std::vector<std::string> Dirs() const;
  bool operator==(const TaskCgroups&) const = default;
};

/// A task's cgroups from the text of its cgroup file: "0::<path>" under layout.unified and the
/// line of the version 1 cpuset controller under layout.cpuset, each where the layout has that
/// hierarchy.
TaskCgroups ParseTaskCgroups(std::string_view text, const CgroupLayout& layout);

/// The holder of which a task with `mask`, in the cgroups `task`, is a stranger; nothing when
/// it is none. It is one when its mask lies wholly on CPUs the `holders` hold, its cgroup is
/// known and none of its cgroups is or lies below a container cgroup of a holder of those
/// CPUs. Nothing when any such holder is kept by hand, or when `containerDirs` (every container
/// cgroup found, told apart by OwnerOf) holds none of a holder's: what is its cannot be proved
/// then. The holder named is the one of the task's lowest CPU.
std::optional<std::string> StrangerOf(const std::vector<Holder>& holders,
                                      const std::vector<std::string>& containerDirs,
                                      const TaskCgroups& task, const cpuSet& mask);

/// The CPUs the cpuset of a task in `task` allows: the effective CPUs of its version 1 cpuset,
/// else of its unified cgroup or the nearest one above that has the file; the host's online
/// CPUs when none can be read; "cannot read the cpus of %s" when not even those can.
Result<cpuSet> CpusetOf(const Roots& roots, const CgroupLayout& layout, const TaskCgroups& task);

/// The thread group (process) of thread `tid` from the text of its status file; nothing when
/// the text has no Tgid line.
std::optional<pid_t> ParseTgid(std::string_view status);

}  // namespace tarvi::enforce
