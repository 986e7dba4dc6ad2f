#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the isolation plugin and its enforcement tell an onlooker (the daemon's metrics, the noise
// counters) about their work, without knowing who listens: each event is sent by the code that
// owns it, the table's by the plugin, the walks' by the enforcement. Header-only.
namespace tarvi::observe {

/// The enforcement walks.
enum class WalkKind {
  Create,     // a create's removal of its CPUs from every other task
  GiveBack,   // a destroy's (or a rolled-back create's) give-back
  Sweep,      // the periodic pass over every task
  Container,  // the fast step over the container cpuset hierarchy
};

/// Where a pass over the host got its tasks.
enum class PassSource {
  Kernel,  // listed by the kernel
  Proc,    // read from /proc
};

/// Receives events from the plugin and its enforcement. Every method is a no-op by default; an
/// implementation must be safe to call from several threads at once and must not call back
/// into the plugin.
class Observer {
 public:
  virtual ~Observer() = default;
  /// One walk ended: how long it took and the tasks whose mask it wrote (or tried to). The
  /// tasks of the two sweep kinds had escaped onto isolated CPUs.
  virtual void WalkDone(WalkKind kind, std::chrono::nanoseconds took, uint64_t tasksChanged) {
    (void)kind, (void)took, (void)tasksChanged;
  }
  /// The stored records could not be restored at start.
  virtual void RestoreFailed() {}
  /// The isolation table changed: how many records and isolated CPUs it holds now.
  virtual void TableSized(uint64_t records, uint64_t cpus) { (void)records, (void)cpus; }
  /// One pass over the host (of a create, a give-back, a rollback or the sweep) was made.
  virtual void PassDone(PassSource source) { (void)source; }
  /// The kernel reported one escape; `corrected` when the task's mask was written.
  virtual void EscapeEvent(bool corrected) { (void)corrected; }
  /// The kernel dropped `n` escape reports (its buffer was full).
  virtual void EventsLost(uint64_t n) { (void)n; }
  /// `n` escapes were left to the ordinary passes: the escape thread's budget was spent, or
  /// their task escaped again and again.
  virtual void EscapesLeft(uint64_t n) { (void)n; }
  /// A storming process was moved into `fence`, where the kernel keeps it off the isolated CPUs.
  virtual void StormFenced(const std::string& fence) { (void)fence; }
  /// Interrupts were steered: IRQs whose affinity the daemon holds changed now, and IRQs the
  /// kernel would not move.
  virtual void IrqsSteered(uint64_t steered, uint64_t unmovable) {
    (void)steered, (void)unmovable;
  }
  /// The isolated CPUs now, each with the record holding it. Called with the table's lock
  /// held, so calls come in the order of the changes.
  virtual void HoldersChanged(const std::map<uint32_t, std::string>& holders) { (void)holders; }
  /// The container step found the container cgroup directories anew.
  virtual void ContainerCgroupsFound(const std::vector<std::string>& dirs) { (void)dirs; }
  /// The audit found `n` running containers that ask for CPUs and hold no record.
  virtual void UnisolatedFound(uint64_t n) { (void)n; }
  /// A pass over every task left `n` strangers on isolated CPUs: tasks wholly on a record's
  /// CPUs that are not in its container.
  virtual void StrangersFound(uint64_t n) { (void)n; }
  /// One stranger was moved off the isolated CPUs.
  virtual void StrangerMoved() {}
};

/// Passes every event to each of several observers, in the order given.
class ObserverList final : public Observer {
 public:
  explicit ObserverList(std::vector<Observer*> observers) : list(std::move(observers)) {}
  void WalkDone(WalkKind kind, std::chrono::nanoseconds took, uint64_t tasksChanged) override {
    for (Observer* o : list) o->WalkDone(kind, took, tasksChanged);
  }
  void RestoreFailed() override {
    for (Observer* o : list) o->RestoreFailed();
  }
  void TableSized(uint64_t records, uint64_t cpus) override {
    for (Observer* o : list) o->TableSized(records, cpus);
  }
  void PassDone(PassSource source) override {
    for (Observer* o : list) o->PassDone(source);
  }
  void EscapeEvent(bool corrected) override {
    for (Observer* o : list) o->EscapeEvent(corrected);
  }
  void EventsLost(uint64_t n) override {
    for (Observer* o : list) o->EventsLost(n);
  }
  void EscapesLeft(uint64_t n) override {
    for (Observer* o : list) o->EscapesLeft(n);
  }
  void StormFenced(const std::string& fence) override {
    for (Observer* o : list) o->StormFenced(fence);
  }
  void IrqsSteered(uint64_t steered, uint64_t unmovable) override {
    for (Observer* o : list) o->IrqsSteered(steered, unmovable);
  }
  void HoldersChanged(const std::map<uint32_t, std::string>& holders) override {
    for (Observer* o : list) o->HoldersChanged(holders);
  }
  void ContainerCgroupsFound(const std::vector<std::string>& dirs) override {
    for (Observer* o : list) o->ContainerCgroupsFound(dirs);
  }
  void UnisolatedFound(uint64_t n) override {
    for (Observer* o : list) o->UnisolatedFound(n);
  }
  void StrangersFound(uint64_t n) override {
    for (Observer* o : list) o->StrangersFound(n);
  }
  void StrangerMoved() override {
    for (Observer* o : list) o->StrangerMoved();
  }

 private:
  const std::vector<Observer*> list;
};

/// The observer that ignores everything, the default.
inline Observer& NoObserver() {
  static Observer none;
  return none;
}

}  // namespace tarvi::observe
