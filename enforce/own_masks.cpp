#include "enforce/own_masks.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/sys_error.h"

namespace tarvi::enforce {
namespace {

uint64_t nsPerTick() {
  long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? 1000000000u / static_cast<uint64_t>(hz) : 10000000u;
}

}  // namespace

uint64_t BootTicksNow() { return ClockNs(CLOCK_BOOTTIME) / nsPerTick(); }
uint64_t TicksOfNs(uint64_t ns) { return ns / nsPerTick(); }
uint64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }

OwnMasks::OwnMasks(std::string path) : path(std::move(path)) {}

OwnMasks::Loaded OwnMasks::Load(const std::function<std::optional<uint64_t>(pid_t)>& startOf) {
  Result<std::optional<inspect::OwnMasksState>> read = inspect::ReadOwnMasksFile(path);
  std::lock_guard<std::mutex> g(mu);
  held.clear();
  tasks.clear();
  chose.clear();
  dirty = true;
  if (!read.Ok()) return {.err = read.Err()};
  if (!read.Value()) return {};
  const inspect::OwnMasksState& s = *read.Value();
  held = s.cpus;
  for (const inspect::OwnMask& t : s.tasks) {
    if (startOf(t.tid) != t.start) continue;  // gone, or its id is another task's now
    tasks[t.tid] = {.start = t.start, .before = t.before, .ours = t.ours, .chosen = t.chosen,
                    .own = t.own};
  }
  for (const auto& [tid, start] : s.chose) {
    if (startOf(tid) == start) chose[tid] = start;
  }
  return {.found = true};
}

cpuSet OwnMasks::Join(const cpuSet& cpus) {
  std::lock_guard<std::mutex> g(mu);
  cpuSet inexact;
  for (auto it = held.begin(); it != held.end();) {
    if (!cpus.Has(it->first)) {
      it = held.erase(it);
      dirty = true;
    } else {
      ++it;
    }
  }
  for (uint32_t c : cpus::ListOf(cpus)) {
    auto it = held.find(c);
    if (it == held.end() || !it->second.settled) inexact.Set(c);
  }
  if (held.empty() && (!tasks.empty() || !chose.empty())) {
    tasks.clear();
    chose.clear();
    dirty = true;
  }
  return inexact;
}

Error OwnMasks::Save() {
  // One write at a time, each of the memory as it is when it starts: a later write never
  // loses to an earlier one that finished after it.
  std::lock_guard<std::mutex> w(saveMu);
  inspect::OwnMasksState state;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!dirty) return {};
    state = stateNoLock();
    dirty = false;
  }
  // Encoded and written without the memory's lock: a pass goes on meanwhile.
  Error err = ReplaceFile(path, inspect::EncodeOwnMasks(state));
  if (err) {
    std::lock_guard<std::mutex> g(mu);
    dirty = true;
  }
  return err;
}

void OwnMasks::Taken(const cpuSet& cpus, uint64_t now) {
  std::lock_guard<std::mutex> g(mu);
  for (uint32_t c : cpus::ListOf(cpus)) {
    if (held.emplace(c, inspect::HeldSince{.since = now}).second) dirty = true;
  }
}

void OwnMasks::Settled(const cpuSet& cpus) {
  std::lock_guard<std::mutex> g(mu);
  for (uint32_t c : cpus::ListOf(cpus)) {
    auto it = held.find(c);
    if (it != held.end() && !it->second.settled) {
      it->second.settled = true;
      dirty = true;
    }
  }
}

void OwnMasks::Released(const cpuSet& cpus) {
  std::lock_guard<std::mutex> g(mu);
  kept.clear();
  for (uint32_t c : cpus::ListOf(cpus)) dirty = held.erase(c) > 0 || dirty;
  // Nothing is held: every task has what it is to keep.
  if (held.empty() && (!tasks.empty() || !chose.empty())) {
    tasks.clear();
    chose.clear();
    dirty = true;
  }
}

void OwnMasks::Chose(pid_t tid, uint64_t start, uint64_t atNs) {
  std::lock_guard<std::mutex> g(mu);
  auto it = tasks.find(tid);
  if (it != tasks.end() && it->second.start == start) {
    // A choice made before we read the mask is already in what we remembered.
    if (atNs > it->second.readAtNs && !it->second.chosen) {
      it->second.chosen = true;
      dirty = true;
    }
    return;
  }
  if (it != tasks.end()) tasks.erase(it);
  // A task older than every held CPU was never born without one: its choice changes nothing.
  bool bornWhileHeld = false;
  for (const auto& [c, h] : held) bornWhileHeld = bornWhileHeld || start >= h.since;
  if (!bornWhileHeld) return;
  auto [at, added] = chose.emplace(tid, start);
  if (added || at->second != start) {
    at->second = start;
    dirty = true;
  }
}

void OwnMasks::Narrowed(pid_t tid, uint64_t start, const cpuSet& before, const cpuSet& after,
                        uint64_t readAtNs) {
  std::lock_guard<std::mutex> g(mu);
  dirty = true;
  auto it = tasks.find(tid);
  if (it == tasks.end() || it->second.start != start) {
    auto c = chose.find(tid);
    bool own = c != chose.end() && c->second == start;
    if (c != chose.end()) chose.erase(c);
    tasks[tid] = {.start = start, .before = before, .ours = after, .readAtNs = readAtNs,
                  .own = own};
    return;
  }
  task& t = it->second;
  // Set since by someone else (a task widening itself, a pin): that mask is its own now.
  if (t.chosen || !(before == t.ours)) {
    t.before = before;
    t.own = true;
    t.chosen = false;
  }
  t.ours = after;
  t.readAtNs = readAtNs;
}

std::optional<cpuSet> OwnMasks::GiveBackMask(pid_t tid, uint64_t start, const cpuSet& current,
                                             const cpuSet& released) {
  std::lock_guard<std::mutex> g(mu);
  const cpuSet still = cpus::Without(heldNoLock(), released);
  cpuSet next;
  auto it = tasks.find(tid);
  if (it != tasks.end() && it->second.start == start) {
    const task& t = it->second;
    if (t.chosen || !(current == t.ours)) {
      kept[tid] = current;
      return std::nullopt;
    }
    next = t.before;
    if (!t.own) next = cpus::Union(next, bornWithout(start, released));
  } else {
    auto c = chose.find(tid);
    if (c != chose.end() && c->second == start) {
      kept[tid] = current;
      return std::nullopt;
    }
    next = cpus::Union(current, bornWithout(start, released));
  }
  next = cpus::Without(next, still);
  if (next.Empty() || next == current) {
    kept[tid] = current;
    return std::nullopt;
  }
  return next;
}

std::optional<cpuSet> OwnMasks::Kept(pid_t tid) {
  std::lock_guard<std::mutex> g(mu);
  auto it = kept.find(tid);
  if (it == kept.end()) return std::nullopt;
  return it->second;
}

void OwnMasks::GaveBack(pid_t tid, uint64_t start, const cpuSet& wrote) {
  std::lock_guard<std::mutex> g(mu);
  auto it = tasks.find(tid);
  if (it == tasks.end() || it->second.start != start) return;
  dirty = true;
  // CPUs it was born without count as its own from now on, for the records still alive.
  it->second.before = cpus::Union(it->second.before, wrote);
  if (wrote == it->second.before) {
    tasks.erase(it);
  } else {
    it->second.ours = wrote;
  }
}

bool OwnMasks::HeldBeyond(const cpuSet& released) {
  std::lock_guard<std::mutex> g(mu);
  return !cpus::Without(heldNoLock(), released).Empty();
}

size_t OwnMasks::PruneGone(const std::function<std::optional<uint64_t>(pid_t)>& startOf) {
  // The entries to look at, taken under the lock; their stat files are read without it.
  std::vector<std::pair<pid_t, uint64_t>> choices, narrowed;
  bool all = false;
  {
    std::lock_guard<std::mutex> g(mu);
    choices.assign(chose.begin(), chose.end());
    // The narrowed tasks are most of the host while CPUs are held, so they are read only once
    // the memory has doubled; the tasks that chose are few unless they come and go.
    all = tasks.size() + chose.size() >= pruneAt;
    if (all) {
      narrowed.reserve(tasks.size());
      for (const auto& [tid, t] : tasks) narrowed.emplace_back(tid, t.start);
    }
  }
  std::erase_if(choices, [&](const auto& c) { return startOf(c.first) == c.second; });
  std::erase_if(narrowed, [&](const auto& t) { return startOf(t.first) == t.second; });
  std::lock_guard<std::mutex> g(mu);
  size_t gone = 0;
  // Only what still names the task that went: its id may be another task's entry by now.
  for (const auto& [tid, start] : choices) {
    auto it = chose.find(tid);
    if (it != chose.end() && it->second == start) {
      chose.erase(it);
      gone++;
    }
  }
  for (const auto& [tid, start] : narrowed) {
    auto it = tasks.find(tid);
    if (it != tasks.end() && it->second.start == start) {
      tasks.erase(it);
      gone++;
    }
  }
  dirty = dirty || gone > 0;
  if (all) pruneAt = std::max(kFirstPrune, 2 * (tasks.size() + chose.size()));
  return gone;
}

inspect::OwnMasksState OwnMasks::Snapshot() {
  std::lock_guard<std::mutex> g(mu);
  return stateNoLock();
}

cpuSet OwnMasks::heldNoLock() const {
  cpuSet m;
  for (const auto& [c, h] : held) m.Set(c);
  return m;
}

cpuSet OwnMasks::bornWithout(uint64_t start, const cpuSet& released) const {
  cpuSet add;
  for (uint32_t c : cpus::ListOf(released)) {
    auto it = held.find(c);
    // Not known, or not every task the removal narrowed is remembered: added as to any task.
    // A task that started in the very tick the CPU was taken counts as born without it: one
    // that already ran then and lacked the CPU is far rarer than a child forked right after.
    if (it == held.end() || !it->second.settled || start >= it->second.since) add.Set(c);
  }
  return add;
}

inspect::OwnMasksState OwnMasks::stateNoLock() const {
  inspect::OwnMasksState s;
  s.cpus = held;
  s.tasks.reserve(tasks.size());
  for (const auto& [tid, t] : tasks) {
    s.tasks.push_back({.tid = tid, .start = t.start, .before = t.before, .ours = t.ours,
                       .chosen = t.chosen, .own = t.own});
  }
  for (const auto& [tid, start] : chose) s.chose[tid] = start;
  return s;
}

}  // namespace tarvi::enforce
