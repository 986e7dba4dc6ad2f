#pragma once

#include <sys/types.h>

#include <atomic>

#include "cpus/cpu_set.h"

// The seam through which a mask reaches the kernel: the daemon writes through it, the CLI's
// inspection only reads, tests swap in a recording fake.
namespace tarvi::cpus {

/// Reads and writes one task's CPU mask. Implementations must be safe to call from several
/// threads at once.
class AffinityOps {
 public:
  virtual ~AffinityOps() = default;
  /// Reads the mask of thread tid into *out (zeroed first); returns 0 or an errno value.
  virtual int Get(pid_t tid, cpuSet* out) = 0;
  /// Writes the mask of thread tid; returns 0 or an errno value.
  virtual int Set(pid_t tid, const cpuSet& mask) = 0;
};

/// The real affinity calls: sched_getaffinity / sched_setaffinity with the mask's words.
class SystemAffinityOps final : public AffinityOps {
 public:
  int Get(pid_t tid, cpuSet* out) override;
  int Set(pid_t tid, const cpuSet& mask) override;
};

/// The real sched_getaffinity; every write is refused with EPERM, so an inspection can never
/// move a task.
class ReadOnlyAffinity final : public AffinityOps {
 public:
  int Get(pid_t tid, cpuSet* out) override;
  int Set(pid_t tid, const cpuSet& mask) override;
};

/// Passes every call through to `inner` and says once, at error level, that a read failed for
/// another reason than a task gone (EINVAL: the kernel's masks are wider than ours); later
/// failures go to the debug level. A pass would otherwise skip every such task in silence.
class ReportedReads final : public AffinityOps {
 public:
  explicit ReportedReads(AffinityOps& inner) : inner(inner) {}
  int Get(pid_t tid, cpuSet* out) override;
  int Set(pid_t tid, const cpuSet& mask) override { return inner.Set(tid, mask); }

 private:
  AffinityOps& inner;
  std::atomic<bool> said{false};
};

}  // namespace tarvi::cpus
