#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "utils/error.h"
#include "utils/noise_kinds.h"

// The kernel's count of what runs on isolated CPUs: switches and time by kind of task, and the
// interrupts served. The daemon says which CPUs to watch, which record holds each and which
// cgroups are whose container; the kernel counts every event, the daemon reads the sums.
namespace tarvi::kernel {

/// One CPU's counters as the kernel keeps them, cumulative over every time it was watched.
struct CpuCounters {
  std::array<uint64_t, kNoiseKinds> switches{};  // by NoiseKind
  std::array<uint64_t, kNoiseKinds> nanos{};     // time of the tasks switched away from
  uint64_t irqs = 0;
  uint64_t softirqs = 0;
  uint64_t runningSince = 0;  // since when the running task counts (monotonic ns)
  bool running = false;       // a counted task runs now (not idle, kind known, read whole)
  NoiseKind runningKind = NoiseKind::Other;
  bool operator==(const CpuCounters&) const = default;
};

/// A watched CPU: the number of the record holding it (never 0) and when it was given to it.
struct CpuWatch {
  uint32_t holder = 0;
  uint64_t since = 0;  // monotonic ns
  bool operator==(const CpuWatch&) const = default;
};

/// Counts noise in the kernel. Thread-safe.
class NoiseSource {
 public:
  virtual ~NoiseSource() = default;
  /// Watches exactly `cpus` from now on; the others stop counting. A CPU newly watched counts
  /// from the call on, at the earliest from its `since`.
  virtual void Watch(const std::map<uint32_t, CpuWatch>& cpus) = 0;
  /// Replaces the container cgroups: cgroup id -> number of the record whose container it is.
  virtual Error SetContainerCgroups(const std::map<uint64_t, uint32_t>& cgroups) = 0;
  /// The counters of every possible CPU, indexed by CPU.
  virtual Result<std::vector<CpuCounters>> Read() = 0;
  /// The kernel's monotonic clock, which the counters use, in ns.
  virtual uint64_t Now() = 0;
};

}  // namespace tarvi::kernel
