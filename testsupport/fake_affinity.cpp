/*
 * Keeps thread masks in memory and answers affinity reads and writes from them, with errno values
 * as return codes and 0 for success. Tests fill the tables for masks, confinement and forced
 * errors, the code under test goes through Get and Set, and the tests then inspect the resulting
 * masks and recorded calls.
 */
#include "testsupport/fake_affinity.h"

#include <cerrno>

namespace tarvi::testsupport {

using cpus::cpuSet;

void FakeAffinity::Add(pid_t tid, const std::vector<uint32_t>& cpus) {
  std::lock_guard<std::mutex> g(mu);
  masks[tid] = cpus::MaskFromList(cpus);
}

void FakeAffinity::Confine(pid_t tid, const std::vector<uint32_t>& cpus) {
  std::lock_guard<std::mutex> g(mu);
  confined[tid] = cpus::MaskFromList(cpus);
}

void FakeAffinity::FailSet(pid_t tid, int err) {
  std::lock_guard<std::mutex> g(mu);
  failures[tid] = err;
}

void FakeAffinity::FailGet(pid_t tid, int err) {
  std::lock_guard<std::mutex> g(mu);
  getFailures[tid] = err;
}

std::vector<uint32_t> FakeAffinity::Cpus(pid_t tid) const {
  std::lock_guard<std::mutex> g(mu);
  auto it = masks.find(tid);
  return it == masks.end() ? std::vector<uint32_t>{} : cpus::ListOf(it->second);
}

void FakeAffinity::ClearSets() {
  std::lock_guard<std::mutex> g(mu);
  sets.clear();
}

std::vector<FakeAffinity::SetCall> FakeAffinity::Sets() const {
  std::lock_guard<std::mutex> g(mu);
  return sets;
}

int FakeAffinity::Gets() const {
  std::lock_guard<std::mutex> g(mu);
  return gets;
}

int FakeAffinity::Get(pid_t tid, cpuSet* out) {
  std::lock_guard<std::mutex> g(mu);
  gets++;
  *out = cpuSet{};
  // A forced read error wins even for a thread that is not in the table.
  if (auto f = getFailures.find(tid); f != getFailures.end()) return f->second;
  auto it = masks.find(tid);
  if (it == masks.end()) return ESRCH;
  *out = it->second;
  return 0;
}

void FakeAffinity::OnSet(std::function<void(pid_t)> f) { beforeSet = std::move(f); }

int FakeAffinity::Set(pid_t tid, const cpuSet& mask) {
  // Runs before the lock is taken, so the callback may call this object's other methods without
  // deadlocking.
  if (beforeSet) beforeSet(tid);
  std::lock_guard<std::mutex> g(mu);
  // Recorded before any check, so failed writes are listed too, with the mask as requested.
  sets.push_back({tid, mask});
  auto it = masks.find(tid);
  if (it == masks.end()) return ESRCH;
  if (auto f = failures.find(tid); f != failures.end()) return f->second;
  cpuSet next = mask;
  // Confined to {2,3}, a write of {1,2} stores {2}, while {0,1} fails and leaves the old mask.
  if (auto c = confined.find(tid); c != confined.end()) {
    next = cpus::Intersect(next, c->second);
    // The kernel refuses a mask with no CPU of the task's cpuset.
    if (next.Empty()) return EINVAL;
  }
  it->second = next;
  return 0;
}

}  // namespace tarvi::testsupport
