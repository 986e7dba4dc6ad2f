#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpus/affinity_ops.h"
#include "cpus/cpu_set.h"
#include "enforce/escape_budget.h"
#include "enforce/fence.h"
#include "enforce/observed_walk.h"
#include "enforce/own_masks.h"
#include "enforce/strangers.h"
#include "enforce/walk.h"
#include "kernel/task_source.h"
#include "utils/error.h"
#include "utils/roots.h"
#include "utils/threads.h"

namespace tarvi::irq {
class Steering;
}

// Keeps isolated CPUs free of every other task: the create's removal, the give-back, the pass
// over every task, the step over the container cgroups (container_step.cpp), the correction of
// an escape the kernel reports (escapes.cpp), and the interrupts that follow the same CPUs: every
// walk that changes which CPUs are isolated steers them too, so no caller has to. Knows nothing
// of records: the table says which CPUs are isolated.
namespace tarvi::enforce {

/// Sets the calling thread's real-time priority: SCHED_FIFO at `priority` (its children start as
/// ordinary tasks), or an ordinary thread at 0; "sched_setscheduler ..." on failure.
Error SetEscapePriority(int priority);

/// What an Enforcer works with, fixed when it is built.
struct EnforcerDeps {
  Roots roots;
  AffinityOps* ops = nullptr;                 // every mask goes through it; required
  kernel::TaskSource* kernel = nullptr;       // none: passes walk /proc, no escape events
  irq::Steering* irqSteering = nullptr;       // none: interrupts are left alone
  Observer* observer = nullptr;               // none: nobody listens to the walks
  std::vector<std::string> containerCgroups;  // empty: the built-in container cgroups
  int escapePriority = 0;  // SCHED_FIFO priority of the escape thread; 0: an ordinary thread
  // Called by the escape thread when it asks the sweep for a pass (RequestedPassAt); none: the
  // pass waits for the sweep's own time.
  std::function<void()> wakeSweep;
  BudgetLimits budget;  // what the escape thread may take from the host
  // Sets the calling thread's real-time priority (0: an ordinary thread); none: sched_setscheduler.
  std::function<Error(int)> setPriority;
  uint32_t deferredPerStep = 256;  // tasks the escape thread left that one step corrects
  // The records holding the isolated CPUs, asked with the walk lock held when a pass found
  // tasks wholly on them; none: no task is judged a stranger.
  std::function<std::vector<Holder>()> holders;
  StrangerPolicy strangers = StrangerPolicy::Report;  // what is done with a stranger found
};

/// The enforcement on all other tasks. Every walk runs under the walk lock, from the reading of
/// its CPUs to its end, so walks never interleave: a removal reads the CPUs still held when it
/// starts, a give-back the CPUs no record holds, and a table change made meanwhile is enforced
/// by the walk that follows. Lock order: the walk lock first, then the table's lock.
class Enforcer {
 public:
  /// `isolated` answers the CPUs the table holds now; it is called with the walk lock held and
  /// takes the table's lock.
  Enforcer(const EnforcerDeps& deps, std::function<cpuSet()> isolated);
  ~Enforcer();
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  /// The walk lock, held for as long as it lives. At its end the lock is released first and
  /// then what the walks under it changed in the tasks' memory is written, so that no walk
  /// waits on the file.
  class Walk {
   public:
    explicit Walk(Enforcer& e);
    ~Walk();
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

   private:
    Enforcer& enforcer;
    std::unique_lock<PiMutex> lock;
  };

  /// Takes the walk lock; blocks while another walk runs.
  [[nodiscard]] Walk Hold();

  /// A create's removal of `cpus` from every other task: up to kMaxPasses passes, stopping after
  /// one that changed nothing; the first pass error. Every task narrowed is remembered with the
  /// mask it had. Then the interrupts follow the isolated CPUs, whatever the walk's outcome.
  /// Caller holds the walk lock.
  Error RemoveNoLock(const std::vector<uint32_t>& cpus);
  /// The give-back of `cpus`, the same way: each task gets what the memory says, then the
  /// memory forgets the CPUs, and the interrupts follow. Caller holds the walk lock.
  Error GiveBackNoLock(const std::vector<uint32_t>& cpus);
  /// Reads the memory an earlier run left, before the give-backs it has to finish. Caller holds
  /// the walk lock.
  void LoadMasksNoLock();
  /// The start's last step, once the table is restored and what an earlier run left cut short
  /// is given back: joins the memory with the CPUs the table holds (saying once which of them
  /// cannot be given back exactly) and steers the interrupts to match, giving back what an
  /// earlier run steered and no record holds. Caller holds the walk lock.
  void StartedNoLock(const std::vector<uint32_t>& held);

  /// One pass over every task with the isolated CPUs, then the interrupts; the pass error.
  /// Takes the walk lock.
  Error HostPass();
  /// The tasks of the container cgroups off the isolated CPUs: listed by the kernel where it
  /// can, else read from the cgroups' files. "read file %s failed:%v" or the listing's error.
  /// Takes the walk lock.
  Error ContainerStep();
  /// Has the container cgroups found again at the next container step.
  void ForgetContainerDirs();
  /// Moves the tasks of one batch of kernel reports off the isolated CPUs, within the escape
  /// thread's budget; a process that storms is fenced (fence.h) where it can be, the others are
  /// held back in the kernel and left to CorrectDeferred. Takes the walk lock, waiting for a
  /// walk as an ordinary thread. Called by the escape thread.
  void CorrectEscapes(const std::vector<kernel::TaskId>& tasks);
  /// Corrects on the calling (ordinary) thread up to deferredPerStep of the tasks the escape
  /// thread left, taking up next time where it stopped, while they are held back and once after;
  /// fences those that stormed; says once in a while how many escapes were left, which task
  /// escaped most and how many processes were fenced. Takes the walk lock.
  void CorrectDeferred();
  /// When the pass over every task that the escape thread asked for (reports lost, or escapes
  /// it could not name) may run: passes take at most a tenth of the time after a burst of
  /// 100 ms of them. Nothing when none is asked for.
  std::optional<std::chrono::steady_clock::time_point> RequestedPassAt();
  /// The pass asked for, when one is; the pass error.
  Error RunRequestedPass();
  /// The strangers the last pass over every task left on isolated CPUs (with the policy move,
  /// those it could not move), by pid, then tid. Never blocks on a walk.
  std::vector<Stranger> Strangers();

  /// Tells the kernel which CPUs escapes are watched on; nothing without the kernel.
  void Watch(const cpuSet& isolated);
  /// Starts correcting the escapes the kernel reports, on a thread of its own (at the escape
  /// priority when one is given); nothing without the kernel or when no thread can be started.
  void StartEvents();
  /// Stops the escape thread and waits for it; safe without StartEvents.
  void StopEvents();

 private:
  // Up to `passes` passes on `workers` threads, stopping after one that changed nothing; our
  // own threads are left to the caller. Caller holds walkMu.
  Error enforceNoLock(AffinityOps& walkOps, const cpuSet& mask, Direction dir, int passes,
                      int workers);
  // One pass, over the tasks the kernel lists or, without it, over /proc.
  PassResult onePass(AffinityOps& walkOps, const cpuSet& mask, Direction dir, int workers,
                     Own own, Split split);
  // The container step on the threads the kernel lists; false when it could not list them.
  // Caller does not hold walkMu.
  bool containerStepListed();
  // The container step on the threads the cgroups' task files list; the first read error.
  // Takes walkMu.
  Error moveFileTasks(const std::vector<std::string>& files);
  void onEventsLost(uint64_t n);
  void onUnnamedEscapes();
  // Asks the sweep for a pass over every task. Called by the escape thread.
  void askPass();
  // What the escape thread left: the task, and whether it stormed.
  struct leftTask {
    kernel::TaskId task;
    bool storm = false;
  };
  // Holds back and defers the tasks the budget left. Called by the escape thread.
  void leave(const std::vector<leftTask>& tasks, uint64_t nowNs);
  // Charges the escape thread's CPU time after each batch, and sleeps while it is spent.
  void afterBatch();
  // The walk lock for the escape thread: at once when free, else waited for at ordinary
  // priority, so that no walk runs at real-time priority on its behalf.
  std::unique_lock<PiMutex> lockForEscapes();
  // Fences the process of `t` when it is still the task reported; whether it was. Caller holds
  // walkMu.
  bool fenceNoLock(const kernel::TaskId& t, const cpuSet& isolatedCpus);
  // Says what the storm left, at most once an interval. Caller holds deferMu.
  void logStormNoLock(std::chrono::steady_clock::time_point now);
  // The choices the kernel saw, into the memory. Caller holds walkMu.
  void takeChoicesNoLock();
  // Writes the memory when it changed; a failure is logged. Caller does not hold walkMu: the
  // write blocks, and no walk needs to wait for it.
  void saveMasks();
  // Forgets the tasks of the memory that have gone, then writes it. Caller does not hold walkMu.
  void pruneAndSaveMasks();
  // Steers interrupts off the isolated CPUs and gives back the rest, when steering is on.
  // Caller holds walkMu, so that steerings follow the table changes in order.
  void steerIrqsNoLock();
  // Judges the tasks a pass found wholly on `mask` and those the kernel lists so, and moves or
  // reports the strangers among them (stranger_step.cpp). Caller holds walkMu.
  void strangersNoLock(const cpuSet& mask, std::set<pid_t> pinned);
  // The tasks the kernel lists whose mask lies wholly on `mask`; none without the kernel.
  // Caller holds walkMu.
  std::set<pid_t> listPinnedNoLock(const cpuSet& mask);
  // Moves one stranger off `mask` within what its cpuset allows, or leaves it; logs what it
  // did unless `saidBefore`. Answers whether it was moved. Caller holds walkMu.
  bool moveStrangerNoLock(const Stranger& s, uint64_t start, const TaskCgroups& cgroups,
                          const CgroupLayout& layout, const cpuSet& mask, bool saidBefore);
  // Tells the observer the container cgroups of the task files read, when they changed.
  // Called by the sweep thread only.
  void reportDirs(const std::vector<std::string>& files);

  const Roots roots;
  cpus::ReportedReads reads;  // deps.ops, saying once when a mask cannot be read
  AffinityOps& ops;           // reads
  kernel::TaskSource* const kernelTasks;
  irq::Steering* const irqSteering;
  Observer* const observer;
  const std::vector<std::string> containerCgroups;
  const std::function<cpuSet()> isolated;
  const int escapePriority;
  const std::function<void()> wakeSweep;
  const std::function<Error(int)> setPriority;
  const uint32_t deferredPerStep;
  const uint32_t stormReports;  // held-back reports in one step that make a storm

  // The walk lock. Priority-inheriting: the real-time escape thread waiting for it lifts an
  // ordinary pass that holds it above the host's load.
  PiMutex walkMu;
  OwnMasks masks;     // the tasks' own masks, for the give-backs
  Fence fence;        // where storming processes are kept off the isolated CPUs
  std::string masksUnknown;  // why the memory was not read at start; empty when it was

  // The container cgroup directories the kernel lists threads of, found again when a cgroup
  // was made, removed or renamed, and after every pass over every task. Used by the sweep
  // thread only.
  std::vector<std::string> containerDirs;
  uint64_t containerDirsGen = 0;
  std::atomic<bool> containerDirsStale{true};
  std::string containerListingFault;  // the last failure of the kernel's container listing
  std::vector<std::string> reportedDirs;  // the container cgroups last read from their files

  EscapeBudget budget;  // used by the escape thread alone

  // What the escape thread left to the ordinary passes.
  struct deferredTask {
    kernel::TaskId task;
    uint64_t untilNs = 0;  // held back in the kernel until then
    bool storm = false;    // fenced where it can be
  };
  std::mutex deferMu;  // guards the four below; never held across a call into the kernel
  std::map<pid_t, deferredTask> deferred;
  pid_t deferCursor = 0;  // where the next step starts
  StormTally storm;
  std::chrono::steady_clock::time_point stormSaid{};

  // The pass the escape thread asked for, and when passes may run again.
  std::atomic<bool> passAsked{false};
  std::mutex passMu;  // guards pacer
  PassPacer pacer;

  const std::function<std::vector<Holder>()> holders;
  const StrangerPolicy strangerPolicy;
  // The strangers logged, by thread id with their start time: each task is said once, however
  // often it comes back, and forgotten when it has gone. The walk lock guards it.
  std::map<pid_t, uint64_t> strangersSaid;
  std::mutex strangersMu;  // guards strangersLeft
  std::vector<Stranger> strangersLeft;

  std::jthread events;  // corrects the escapes the kernel reports
};

}  // namespace tarvi::enforce
