#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "cpus/affinity_ops.h"
#include "cpus/cpu_set.h"
#include "observe/observer.h"

namespace tarvi::enforce {

using cpus::AffinityOps;
using cpus::cpuSet;
using observe::Observer;
using observe::PassSource;
using observe::WalkKind;

/// The AffinityOps one walk runs on: passes every call through, counts the writes (each one a
/// task the walk moved; walks use several threads, hence the atomic) and reports the walk to the
/// observer when it goes out of scope.
class ObservedWalk final : public AffinityOps {
 public:
  ObservedWalk(AffinityOps& inner, Observer& observer, WalkKind kind)
      : inner(inner), observer(observer), kind(kind), start(std::chrono::steady_clock::now()) {}
  ~ObservedWalk() override {
    observer.WalkDone(kind, std::chrono::steady_clock::now() - start,
                      writes.load(std::memory_order_relaxed));
  }
  ObservedWalk(const ObservedWalk&) = delete;
  ObservedWalk& operator=(const ObservedWalk&) = delete;

  int Get(pid_t tid, cpuSet* out) override { return inner.Get(tid, out); }
  int Set(pid_t tid, const cpuSet& mask) override {
    writes.fetch_add(1, std::memory_order_relaxed);
    return inner.Set(tid, mask);
  }

 private:
  AffinityOps& inner;
  Observer& observer;
  const WalkKind kind;
  const std::chrono::steady_clock::time_point start;
  std::atomic<uint64_t> writes{0};
};

}  // namespace tarvi::enforce
