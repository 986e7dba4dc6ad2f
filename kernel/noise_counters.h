#pragma once

#include <cstdint>

#include "kernel/bpf/noise/noise.h"
#include "kernel/noise_source.h"

// The noise programs' per-CPU record in the daemon's terms: whether a copy of it is whole, and
// what it counts. Pure; the loader reads the map, these judge what it read.
namespace tarvi::kernel {

/// Whether the copy `k` was taken between two of its CPU's updates (its brackets agree).
bool WholeCopy(const tarvi_noise_cpu& k);

/// The counters of a copy of one CPU's record whose counting began at `since` (the CPU's
/// watch_since in the kernel). The running task counts only when the copy is whole and the
/// program judged the task for this counting: a copy torn by an update may hold a running slice
/// in the sums already, and a task judged before `since` is another holder's or unseen.
CpuCounters FromKernel(const tarvi_noise_cpu& k, uint64_t since);

}  // namespace tarvi::kernel
