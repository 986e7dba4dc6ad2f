#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "cpus/affinity_ops.h"

namespace tarvi::testsupport {

/// An AffinityOps over a table from thread id to mask that records every write. A thread not in
/// the table answers ESRCH, as one that has exited. Thread-safe.
class FakeAffinity : public cpus::AffinityOps {
 public:
  using cpuSet = cpus::cpuSet;

  /// One attempted write.
  struct SetCall {
    pid_t tid;
    cpuSet mask;
  };

  /// Adds or replaces a thread with the given CPUs allowed.
  void Add(pid_t tid, const std::vector<uint32_t>& cpus);
  /// Confines a thread the way a cpuset does: every later write is intersected with `cpus`.
  void Confine(pid_t tid, const std::vector<uint32_t>& cpus);
  /// Makes every later write to tid fail with err.
  void FailSet(pid_t tid, int err);
  /// Makes every later read of tid fail with err, as the kernel refuses a mask too narrow for
  /// its CPU ids with EINVAL.
  void FailGet(pid_t tid, int err);
  /// Calls f with the thread id at the start of every later write, before the write is made;
  /// a test can hold a walk there. Set it before any other thread uses the fake.
  void OnSet(std::function<void(pid_t)> f);
  /// The thread's current CPUs, ascending; empty when unknown.
  std::vector<uint32_t> Cpus(pid_t tid) const;
  /// Every write attempted so far, in order.
  std::vector<SetCall> Sets() const;
  /// Forgets the writes recorded so far.
  void ClearSets();
  /// Number of reads made so far.
  int Gets() const;

  int Get(pid_t tid, cpuSet* out) override;
  int Set(pid_t tid, const cpuSet& mask) override;

 private:
  mutable std::mutex mu;
  std::map<pid_t, cpuSet> masks;
  std::map<pid_t, cpuSet> confined;
  std::map<pid_t, int> failures;
  std::map<pid_t, int> getFailures;
  std::vector<SetCall> sets;
  std::function<void(pid_t)> beforeSet;
  int gets = 0;
};

}  // namespace tarvi::testsupport
