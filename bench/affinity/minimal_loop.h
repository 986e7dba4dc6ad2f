#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The baseline: the same per-task protocol and walk as the daemon (fresh open of the stat
/// file, flock, flags check, 128-byte get/set affinity, main thread first, other threads only
/// when it changed, up to 5 passes), written as plainly as C allows. give_back: 0 removes the
/// mask's CPUs, 1 adds them. Returns the number of passes made, or -1 when proc cannot be read.
int minimal_process_cpus(const char* proc, const uint64_t mask[16], int give_back);

#ifdef __cplusplus
}
#endif
