#pragma once

#include <time.h>

#include <cstdint>

namespace tarvi {

/// The clock `id` in nanoseconds: CLOCK_MONOTONIC is the one bpf_ktime_get_ns reads.
inline uint64_t ClockNs(clockid_t id) {
  struct timespec ts;
  ::clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace tarvi
