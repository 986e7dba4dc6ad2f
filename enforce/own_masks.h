#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cpus/cpu_set.h"
#include "inspect/own_masks.h"
#include "utils/error.h"

// The masks tasks had before the isolation narrowed them, so that a give-back hands each task
// its own mask back instead of adding the CPUs to every task that lacks them: a task that pinned
// itself, before or while CPUs were held, keeps its pin. Kept in memory and written to a file
// under the run directory once per pass that changed it.
namespace tarvi::enforce {

using cpus::cpuSet;

/// Clock ticks after boot now, the unit of the start times in the tasks' stat lines.
uint64_t BootTicksNow();
/// Nanoseconds after boot in clock ticks.
uint64_t TicksOfNs(uint64_t ns);
/// CLOCK_MONOTONIC in nanoseconds, the kernel's clock for the choices it reports.
uint64_t MonotonicNs();

/// The memory. Thread-safe: a pass's workers call Narrowed, GiveBackMask and GaveBack at once;
/// its lock is taken last and held only for the memory itself.
class OwnMasks {
 public:
  /// A memory written to `path`; empty and exact until Load says otherwise.
  explicit OwnMasks(std::string path);
  OwnMasks(const OwnMasks&) = delete;
  OwnMasks& operator=(const OwnMasks&) = delete;

  /// What Load found.
  struct Loaded {
    bool found = false;  // the file was there and readable
    Error err;           // why it could not be read; empty when missing or read
  };
  /// Replaces the memory with the file's. Tasks for which `startOf` no longer answers the same
  /// start time have gone and are dropped. Missing or unreadable: the memory starts empty.
  Loaded Load(const std::function<std::optional<uint64_t>(pid_t)>& startOf);
  /// Keeps only the CPUs of `held` (the table's, at start) and forgets everything when it is
  /// empty; answers the CPUs of `held` the memory cannot give back exactly: not known, or taken
  /// by a removal that did not finish.
  cpuSet Join(const cpuSet& held);
  /// Writes the file (replaced atomically) when the memory changed since the last write; blocks
  /// on the write, which runs without the memory's lock. Safe from several threads: each write
  /// is of the memory as it is when the write starts. Call it without the walk lock.
  Error Save();

  /// The CPUs of `cpus` not held yet are held from `now` (clock ticks), not settled.
  void Taken(const cpuSet& cpus, uint64_t now);
  /// The removal of `cpus` finished: the memory knows every task it narrowed.
  void Settled(const cpuSet& cpus);
  /// The give-back of `cpus` finished; with no CPU held any more the memory is emptied.
  void Released(const cpuSet& cpus);

  /// A choice the kernel saw at `atNs` (CLOCK_MONOTONIC) on task tid started at `start`.
  void Chose(pid_t tid, uint64_t start, uint64_t atNs);

  /// A removal wrote `after` over `before`, which was read at `readAtNs`: the first change
  /// remembers `before`; a later one keeps it unless the mask was set since by someone else.
  void Narrowed(pid_t tid, uint64_t start, const cpuSet& before, const cpuSet& after,
                uint64_t readAtNs);
  /// What a give-back of `released` writes over `current`, or nothing: a task whose mask was
  /// set since by someone else keeps it; a remembered task gets its mask back less the CPUs
  /// still held; another gets the CPUs of `released` it was born without, unless its owner
  /// chose its mask; CPUs the memory cannot give back exactly are added as to any task.
  std::optional<cpuSet> GiveBackMask(pid_t tid, uint64_t start, const cpuSet& current,
                                     const cpuSet& released);
  /// A give-back wrote `wrote`: a task back on its own mask is forgotten.
  void GaveBack(pid_t tid, uint64_t start, const cpuSet& wrote);
  /// True when CPUs other than `released` stay held, so that what a give-back of `released`
  /// writes is compared with the tasks' masks again later.
  bool HeldBeyond(const cpuSet& released);
  /// The mask with which this give-back already left task tid as it is, so that its next pass
  /// need not open the task again while it still has it; forgotten at Released.
  std::optional<cpuSet> Kept(pid_t tid);

  /// Forgets the tasks that have gone (`startOf` no longer answers their start time): at every
  /// call the tasks that chose their masks, and the narrowed ones once the memory has doubled
  /// since they were last looked at, so a long-lived record whose tasks come and go keeps it
  /// small; answers how many it forgot. Reads one stat file per task looked at, without the
  /// memory's lock.
  size_t PruneGone(const std::function<std::optional<uint64_t>(pid_t)>& startOf);

  /// A copy of the whole memory.
  inspect::OwnMasksState Snapshot();

 private:
  struct task {
    uint64_t start = 0;
    cpuSet before;
    cpuSet ours;
    uint64_t readAtNs = 0;  // when `before` or the last mask we changed was read
    bool chosen = false;
    bool own = false;
  };

  cpuSet heldNoLock() const;  // caller holds mu
  // The CPUs of `released` a task started at `start` is to get added.
  cpuSet bornWithout(uint64_t start, const cpuSet& released) const;  // caller holds mu
  inspect::OwnMasksState stateNoLock() const;                        // caller holds mu

  const std::string path;
  std::mutex saveMu;  // one Save at a time; taken before mu
  std::mutex mu;
  std::map<uint32_t, inspect::HeldSince> held;
  std::unordered_map<pid_t, task> tasks;
  std::unordered_map<pid_t, uint64_t> chose;  // tid -> start
  std::unordered_map<pid_t, cpuSet> kept;     // left as they are by the give-back under way
  bool dirty = false;
  size_t pruneAt = kFirstPrune;  // entries at which PruneGone looks at the narrowed tasks again

  static constexpr size_t kFirstPrune = 1024;
};

}  // namespace tarvi::enforce
