/*
 * Converts one CPU's kernel record into the daemon's counters, copying the sums by index as the
 * asserted equal numbering allows, and uses WholeCopy to decide whether the running task may be
 * added.
 */
#include "kernel/noise_counters.h"

#include <cstddef>

namespace tarvi::kernel {

// The programs count by their own enum; it must be the daemon's list, kind for kind.
static_assert(TARVI_NOISE_KINDS == kNoiseKinds);
static_assert(TARVI_NOISE_CONTAINER == NoiseKindIndex(NoiseKind::Container));
static_assert(TARVI_NOISE_KTHREAD == NoiseKindIndex(NoiseKind::Kthread));
static_assert(TARVI_NOISE_OTHER == NoiseKindIndex(NoiseKind::Other));
static_assert(TARVI_NOISE_UNSEEN == NoiseKindIndex(NoiseKind::Unseen));

bool WholeCopy(const tarvi_noise_cpu& k) { return k.done == k.begun; }

CpuCounters FromKernel(const tarvi_noise_cpu& k, uint64_t since) {
  CpuCounters c;
  for (size_t i = 0; i < kNoiseKinds; i++) {
    c.switches[i] = k.switches[i];
    c.nanos[i] = k.nanos[i];
  }
  c.irqs = k.irqs;
  c.softirqs = k.softirqs;
  c.runningSince = k.running_since;
  // The kind's range check also guards the cast below. A task judged exactly at `since` counts:
  // 5000 passes for 5000, not for 5001.
  c.running = WholeCopy(k) && k.running_kind < TARVI_NOISE_KINDS && k.running_since >= since;
  if (c.running) c.runningKind = static_cast<NoiseKind>(k.running_kind);
  return c;
}

}  // namespace tarvi::kernel
