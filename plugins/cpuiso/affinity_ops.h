#pragma once

#include <sys/types.h>

#include <cstdint>

// The CPU mask and the seam through which a mask reaches the kernel. Header-only, so the
// recording fake in testsupport needs no link to this plugin.
namespace tarvi::plugins::cpuiso {

/// Number of CPUs a mask holds: CPU numbers 0 to 1023.
inline constexpr uint32_t kMaxCpus = 1024;

/// A CPU mask in the kernel's x86-64 layout: CPU c is bit (c % 64) of word (c / 64).
struct cpuSet {
  uint64_t words[kMaxCpus / 64] = {};

  /// Sets CPU c; numbers beyond the mask are ignored (callers refuse them earlier).
  void Set(uint32_t c) {
    if (c < kMaxCpus) words[c / 64] |= uint64_t{1} << (c % 64);
  }
  /// True when CPU c is in the mask.
  bool Has(uint32_t c) const { return c < kMaxCpus && (words[c / 64] >> (c % 64)) & 1; }
};
static_assert(sizeof(cpuSet) == 128, "the affinity calls are made with 128 bytes");

/// Reads and writes one task's CPU mask. The real implementation calls the kernel; the fake
/// in testsupport keeps a table. Both must be safe to call from several threads at once.
class AffinityOps {
 public:
  virtual ~AffinityOps() = default;
  /// Reads the mask of thread tid into *out (zeroed first); returns 0 or an errno value.
  virtual int Get(pid_t tid, cpuSet* out) = 0;
  /// Writes the mask of thread tid; returns 0 or an errno value.
  virtual int Set(pid_t tid, const cpuSet& mask) = 0;
};

}  // namespace tarvi::plugins::cpuiso
