#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The baseline of a pass that finds nothing to do: lists every thread of every process
/// (getdents on proc and on each task directory) and reads each thread's mask once, without
/// opening or locking anything else. Returns the number of masks read, or -1.
int minimal_read_pass(const char* proc);

/// The baseline of a pass that changes masks, single-threaded: one 128-byte get affinity per
/// thread and, for every thread whose mask would change, the rest of the protocol (a fresh
/// open of its stat file relative to the task directory, the flags check, close, set affinity);
/// up to 5 passes while something changed.
/// give_back: 0 removes the mask's CPUs, 1 adds them. Returns the passes made, or -1.
int minimal_process_cpus(const char* proc, const uint64_t mask[16], int give_back);

#ifdef __cplusplus
}
#endif
