#pragma once

#include <memory>

#include "kernel/noise_source.h"
#include "utils/error.h"
#include "utils/roots.h"

// The NoiseSource of BPF programs: a BTF raw tracepoint on sched_switch and the interrupt and
// softirq entry tracepoints, counting into a per-CPU map. Loaded apart from the isolation
// programs, so either works without the other.
namespace tarvi::kernel {

/// Loads the programs, or says why it cannot (no BTF, no privilege, a program the verifier
/// rejects, a kernel without the tracepoints, a build without the BPF toolchain), in one line.
/// `roots` tells the daemon's own PID namespace and capabilities. The programs are attached
/// while a CPU is watched; a failure to attach them is logged as a warning and leaves the
/// counters unwatched.
Result<std::unique_ptr<NoiseSource>> OpenBpfNoiseSource(const Roots& roots);

}  // namespace tarvi::kernel
