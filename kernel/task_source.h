#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cpus/cpu_set.h"
#include "utils/error.h"

// The kernel's side of isolation: which tasks a pass must visit, and which tasks have just
// widened their affinity onto isolated CPUs. The enforcement asks this interface; without it
// (no BPF, or switched off) the enforcement walks /proc itself.
namespace tarvi::kernel {

/// A task numbered in the daemon's PID namespace: its thread group leader and its own id.
struct TaskId {
  pid_t pid = 0;
  pid_t tid = 0;
  uint64_t startNs = 0;  // its start, nanoseconds after boot, where a report says; else 0
  bool operator==(const TaskId&) const = default;
};

/// TaskChoice::startNs of a task its caller named by number on a kernel that cannot look it up:
/// whoever takes the choice reads the start of the task with that id.
inline constexpr uint64_t kStartUnknown = UINT64_MAX;

/// A successful sched_setaffinity on a task by anyone but the daemon: its owner chose its mask.
struct TaskChoice {
  pid_t tid = 0;
  uint64_t startNs = 0;  // the task's start, nanoseconds after boot, or kStartUnknown
  uint64_t atNs = 0;     // when the call returned, CLOCK_MONOTONIC
  bool operator==(const TaskChoice&) const = default;
};

/// What TakeChoices answers.
struct Choices {
  std::vector<TaskChoice> seen;
  uint64_t lost = 0;
};

/// What TakeHeld answers.
struct HeldReports {
  std::map<pid_t, uint64_t> byTask;
  uint64_t unnamed = 0;
};

/// Which tasks a pass over the host visits.
enum class Listing {
  Remove,    // tasks allowed on one of the CPUs and on another CPU
  GiveBack,  // tasks lacking one of the CPUs
};

/// What RunEvents calls, all on its own thread.
struct EscapeHandlers {
  /// Tasks that a successful sched_setaffinity left allowed on a watched CPU and on another:
  /// one batch of reports, each task once.
  std::function<void(const std::vector<TaskId>&)> escapes;
  /// Escapes of tasks the daemon cannot name (their caller numbered them in a PID namespace
  /// it cannot read): a pass over every task finds them. Once per batch of reports.
  std::function<void()> unnamed;
  /// The number of reports dropped because the buffer was full.
  std::function<void(uint64_t)> lost;
  /// After each wake-up of the thread, whatever it read: the time it took is the thread's too.
  std::function<void()> batchDone;
};

/// Lists tasks in the kernel and reports escapes. Implementations are safe to call from several
/// threads, but passes (HostTasks, ContainerTasks) are serialised inside.
class TaskSource {
 public:
  virtual ~TaskSource() = default;

  /// The tasks a pass must visit for `cpus`, leaving out tasks whose affinity the kernel fixes.
  virtual Result<std::vector<TaskId>> HostTasks(const cpus::cpuSet& cpus, Listing listing) = 0;

  /// Whether ContainerTasks can answer; without it the container step reads the cgroup files.
  virtual bool ListsContainers() { return true; }

  /// The threads directly in the cgroup directories `dirs` that may run on one of `cpus` and on
  /// another CPU. Directories that are gone or are not cgroups are passed over.
  virtual Result<std::vector<TaskId>> ContainerTasks(const std::vector<std::string>& dirs,
                                                     const cpus::cpuSet& cpus) = 0;

  /// A number that changes whenever a cgroup is made, removed or renamed anywhere.
  virtual uint64_t CgroupChanges() = 0;

  /// The CPUs whose escapes are reported from now on.
  virtual void WatchCpus(const cpus::cpuSet& cpus) = 0;

  /// Hands each escape report to `on` until StopEvents (with the escape events off, only
  /// waits for it).
  virtual void RunEvents(const EscapeHandlers& on) = 0;

  /// Makes RunEvents return; safe to call before it starts.
  virtual void StopEvents() = 0;

  /// Stops reporting the escapes of `tasks` until `untilNs` (CLOCK_MONOTONIC): the daemon
  /// corrects them on its ordinary passes meanwhile. A task is held by its id and, where its
  /// startNs is known, its start: a later task given the same id is reported as any other.
  virtual void HoldBack(const std::vector<TaskId>& tasks, uint64_t untilNs) = 0;

  /// While `pending`, escapes the daemon could not name are not reported: a pass over every
  /// task is due and finds them.
  virtual void PassPending(bool pending) = 0;

  /// The reports left unsent since the last call: of each task held back, and of escapes the
  /// daemon could not name while a pass was pending.
  virtual HeldReports TakeHeld() = 0;

  /// Tries again what failed to attach for a passing reason (a better escape hook); called by
  /// the half-second step.
  virtual void Tend() {}

  /// The choices seen while any CPU was watched since the last call, each task once with its
  /// latest, forgotten once answered; `lost` counts those the kernel could not keep.
  virtual Choices TakeChoices() = 0;
};

}  // namespace tarvi::kernel
