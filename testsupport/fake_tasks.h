#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/task_source.h"
#include "testsupport/fake_affinity.h"

namespace tarvi::testsupport {

/// A TaskSource over a FakeAffinity: it lists the registered tasks whose fake mask the kernel
/// would list, records what it was asked, and delivers the escapes a test injects. Thread-safe.
class FakeTasks : public kernel::TaskSource {
 public:
  explicit FakeTasks(FakeAffinity& fake) : fake(fake) {}

  /// A task the host listing knows.
  void AddTask(kernel::TaskId t);
  /// The threads (by their ids) of a container cgroup directory.
  void SetCgroup(const std::string& dir, std::vector<pid_t> tids);
  /// Makes every later listing fail.
  void FailListing(bool fail);
  /// Whether it says it can list container threads (it can by default).
  void ListContainers(bool can);
  /// Says that a cgroup was made or removed.
  void BumpCgroups();
  /// Hands one escape, an escape of a task it cannot name, or a loss of n reports, to
  /// RunEvents.
  void Escape(kernel::TaskId t);
  void EscapeUnnamed();
  void Lose(uint64_t n);
  /// Reports the kernel held back, as TakeHeld answers next; tid 0: of unnamed escapes.
  void AddHeld(pid_t tid, uint64_t n);
  /// Runs `f` inside every later TakeHeld, as a slow kernel would take its time there.
  void WhileTakingHeld(std::function<void()> f);
  /// The tasks held back and until when, latest first call last.
  std::map<pid_t, uint64_t> HeldBack() const;
  /// Whether a pass is pending, as last said.
  bool PassIsPending() const;
  /// A choice TakeChoices answers next, and choices the kernel could not keep.
  void Choose(kernel::TaskChoice c);
  void LoseChoices(uint64_t n);

  /// The CPUs last watched, ascending.
  std::vector<uint32_t> Watched() const;
  /// How many host listings were made.
  int HostListings() const;
  /// The directories of every container listing asked for (failed ones too), in order.
  std::vector<std::vector<std::string>> ContainerListings() const;

  Result<std::vector<kernel::TaskId>> HostTasks(const cpus::cpuSet& cpus,
                                                kernel::Listing listing) override;
  bool ListsContainers() override;
  Result<std::vector<kernel::TaskId>> ContainerTasks(const std::vector<std::string>& dirs,
                                                     const cpus::cpuSet& cpus) override;
  uint64_t CgroupChanges() override;
  void WatchCpus(const cpus::cpuSet& cpus) override;
  void RunEvents(const kernel::EscapeHandlers& on) override;
  void StopEvents() override;
  void HoldBack(const std::vector<kernel::TaskId>& held, uint64_t untilNs) override;
  void PassPending(bool pending) override;
  kernel::HeldReports TakeHeld() override;
  kernel::Choices TakeChoices() override;

 private:
  struct event {
    kernel::TaskId task;
    uint64_t lost = 0;
    bool unnamed = false;
  };

  FakeAffinity& fake;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<kernel::TaskId> tasks;
  std::map<std::string, std::vector<pid_t>> cgroups;
  bool failing = false;
  bool listsContainers = true;
  uint64_t cgroupChanges = 0;
  std::vector<uint32_t> watched;
  int hostListings = 0;
  std::vector<std::vector<std::string>> containerListings;
  std::deque<event> events;
  kernel::Choices choices;
  bool stopped = false;
  std::map<pid_t, uint64_t> heldBack;
  bool passPending = false;
  kernel::HeldReports held;
  std::function<void()> whileTakingHeld;
};

}  // namespace tarvi::testsupport
