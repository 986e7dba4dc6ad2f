#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>

#include "cpus/affinity_ops.h"
#include "cpus/cpu_set.h"

namespace tarvi::enforce {

using cpus::AffinityOps;
using cpus::cpuSet;

/// The AffinityOps a pass over every task runs on when strangers are looked for: passes every
/// call through and notes each task whose mask, as read, lies wholly on `isolated`. A pass
/// leaves such a task alone (its mask has nothing else to keep), so this is where it is seen.
/// Safe for the pass's several workers.
class PinnedSpotter final : public AffinityOps {
 public:
  PinnedSpotter(AffinityOps& inner, const cpuSet& isolated) : inner(inner), isolated(isolated) {}
  PinnedSpotter(const PinnedSpotter&) = delete;
  PinnedSpotter& operator=(const PinnedSpotter&) = delete;

  int Get(pid_t tid, cpuSet* out) override {
    int rc = inner.Get(tid, out);
    if (rc == 0 && !out->Empty() && cpus::Without(*out, isolated).Empty()) {
      std::lock_guard<std::mutex> g(mu);
      seen.insert(tid);
    }
    return rc;
  }
  int Set(pid_t tid, const cpuSet& mask) override { return inner.Set(tid, mask); }

  /// The tasks noted, each once.
  std::set<pid_t> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::move(seen);
  }

 private:
  AffinityOps& inner;
  const cpuSet isolated;
  std::mutex mu;
  std::set<pid_t> seen;
};

}  // namespace tarvi::enforce
