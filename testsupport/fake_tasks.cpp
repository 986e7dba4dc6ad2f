/*
 * Imitates the kernel's task listings and escape reports from in-memory tables. Listings read each
 * task's current mask from the shared FakeAffinity, so a write made there changes the next
 * listing. Injected escapes and losses go through a queue that RunEvents drains on its caller's
 * thread until StopEvents, while held reports and choices pile up until they are taken. One mutex
 * and a condition variable guard this state.
 */
#include "testsupport/fake_tasks.h"

#include <utility>

namespace tarvi::testsupport {
namespace {

using cpus::cpuSet;

// What the kernel's filter keeps: allowed on one of cpus and another (remove), or lacking one.
bool keeps(const cpuSet& task, const cpuSet& cpus, kernel::Listing listing) {
  // With cpus {2,3}, a task on {1,2} is kept by both kinds of listing: it straddles the set, and
  // it lacks 3. A task on exactly {2,3} is kept by neither.
  return listing == kernel::Listing::Remove ? cpus::Straddles(task, cpus)
                                            : !cpus::Without(cpus, task).Empty();
}

}  // namespace

void FakeTasks::AddTask(kernel::TaskId t) {
  std::lock_guard<std::mutex> g(mu);
  tasks.push_back(t);
}

void FakeTasks::SetCgroup(const std::string& dir, std::vector<pid_t> tids) {
  std::lock_guard<std::mutex> g(mu);
  cgroups[dir] = std::move(tids);
}

void FakeTasks::FailListing(bool fail) {
  std::lock_guard<std::mutex> g(mu);
  failing = fail;
}

void FakeTasks::BumpCgroups() {
  std::lock_guard<std::mutex> g(mu);
  cgroupChanges++;
}

void FakeTasks::Escape(kernel::TaskId t) {
  std::lock_guard<std::mutex> g(mu);
  events.push_back({.task = t});
  cv.notify_all();
}

void FakeTasks::ListContainers(bool can) {
  std::lock_guard<std::mutex> g(mu);
  listsContainers = can;
}

bool FakeTasks::ListsContainers() {
  std::lock_guard<std::mutex> g(mu);
  return listsContainers;
}

void FakeTasks::EscapeUnnamed() {
  std::lock_guard<std::mutex> g(mu);
  events.push_back({.unnamed = true});
  cv.notify_all();
}

void FakeTasks::Lose(uint64_t n) {
  std::lock_guard<std::mutex> g(mu);
  events.push_back({.lost = n});
  cv.notify_all();
}

void FakeTasks::Choose(kernel::TaskChoice c) {
  std::lock_guard<std::mutex> g(mu);
  choices.seen.push_back(c);
}

void FakeTasks::LoseChoices(uint64_t n) {
  std::lock_guard<std::mutex> g(mu);
  choices.lost += n;
}

kernel::Choices FakeTasks::TakeChoices() {
  std::lock_guard<std::mutex> g(mu);
  // Leaves an empty value behind, so each choice is handed out once.
  return std::exchange(choices, {});
}

std::vector<uint32_t> FakeTasks::Watched() const {
  std::lock_guard<std::mutex> g(mu);
  return watched;
}

int FakeTasks::HostListings() const {
  std::lock_guard<std::mutex> g(mu);
  return hostListings;
}

std::vector<std::vector<std::string>> FakeTasks::ContainerListings() const {
  std::lock_guard<std::mutex> g(mu);
  return containerListings;
}

Result<std::vector<kernel::TaskId>> FakeTasks::HostTasks(const cpus::cpuSet& cpus,
                                                         kernel::Listing listing) {
  std::lock_guard<std::mutex> g(mu);
  // Returns before the count, so failed host listings are not counted, unlike container listings,
  // which are recorded first.
  if (failing) return Error("read a BPF iterator: Bad address");
  hostListings++;
  std::vector<kernel::TaskId> out;
  for (const kernel::TaskId& t : tasks) {
    cpuSet m;
    // A task whose mask cannot be read is skipped, as one that exited during the walk. This takes
    // the FakeAffinity lock while holding this one.
    if (fake.Get(t.tid, &m) == 0 && keeps(m, cpus, listing)) out.push_back(t);
  }
  return out;
}

Result<std::vector<kernel::TaskId>> FakeTasks::ContainerTasks(
    const std::vector<std::string>& dirs, const cpus::cpuSet& cpus) {
  std::lock_guard<std::mutex> g(mu);
  containerListings.push_back(dirs);
  if (failing) return Error("read a BPF iterator: Bad address");
  std::vector<kernel::TaskId> out;
  for (const std::string& d : dirs) {
    // An unknown directory simply gives no threads.
    for (pid_t tid : cgroups[d]) {
      cpuSet m;
      if (fake.Get(tid, &m) == 0 && keeps(m, cpus, kernel::Listing::Remove)) {
        // Only thread ids were registered, so the thread id also serves as the pid.
        out.push_back({.pid = tid, .tid = tid});
      }
    }
  }
  return out;
}

uint64_t FakeTasks::CgroupChanges() {
  std::lock_guard<std::mutex> g(mu);
  return cgroupChanges;
}

void FakeTasks::WatchCpus(const cpus::cpuSet& cpus) {
  std::lock_guard<std::mutex> g(mu);
  watched = cpus::ListOf(cpus);
}

void FakeTasks::RunEvents(const kernel::EscapeHandlers& on) {
  std::unique_lock<std::mutex> g(mu);
  for (;;) {
    cv.wait(g, [&] { return stopped || !events.empty(); });
    // Checked before the queue, so events still waiting at the stop are not delivered. The flag is
    // never reset, and a later RunEvents returns at once.
    if (stopped) return;
    event e = events.front();
    events.pop_front();
    // Handlers run without the lock, so they can call back into this object, even to stop it or
    // queue more events.
    g.unlock();
    if (e.lost > 0) {
      on.lost(e.lost);
    } else if (e.unnamed) {
      on.unnamed();
    } else {
      on.escapes({e.task});
    }
    // Each event is a batch of its own. This handler may be left unset; the one chosen above must
    // be set.
    if (on.batchDone) on.batchDone();
    g.lock();
  }
}

void FakeTasks::StopEvents() {
  std::lock_guard<std::mutex> g(mu);
  stopped = true;
  cv.notify_all();
}


void FakeTasks::AddHeld(pid_t tid, uint64_t n) {
  // Counts add up: 2 and then 3 for the same thread are taken as 5.
  std::lock_guard<std::mutex> g(mu);
  (tid == 0 ? held.unnamed : held.byTask[tid]) += n;
}

std::map<pid_t, uint64_t> FakeTasks::HeldBack() const {
  std::lock_guard<std::mutex> g(mu);
  return heldBack;
}

bool FakeTasks::PassIsPending() const {
  std::lock_guard<std::mutex> g(mu);
  return passPending;
}

void FakeTasks::HoldBack(const std::vector<kernel::TaskId>& held, uint64_t untilNs) {
  std::lock_guard<std::mutex> g(mu);
  // The parameter hides the member of the same name, which TakeHeld hands out. A repeated thread
  // gets the newer time; others keep theirs.
  for (const kernel::TaskId& t : held) heldBack[t.tid] = untilNs;
}

void FakeTasks::PassPending(bool pending) {
  std::lock_guard<std::mutex> g(mu);
  passPending = pending;
}

kernel::HeldReports FakeTasks::TakeHeld() {
  std::function<void()> during;
  {
    std::lock_guard<std::mutex> g(mu);
    // Copied under the lock but run outside it, so the callback can call AddHeld, and what it adds
    // is part of this same answer.
    during = whileTakingHeld;
  }
  if (during) during();
  std::lock_guard<std::mutex> g(mu);
  return std::exchange(held, {});
}

void FakeTasks::WhileTakingHeld(std::function<void()> f) {
  std::lock_guard<std::mutex> g(mu);
  whileTakingHeld = std::move(f);
}

}  // namespace tarvi::testsupport
