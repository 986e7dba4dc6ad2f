#pragma once

#include <memory>
#include <string>

#include "kernel/features.h"
#include "kernel/task_source.h"
#include "utils/error.h"
#include "utils/roots.h"

// The TaskSource of BPF programs: a task iterator for passes over the host, a cgroup iterator
// (or, without it, the task iterator again) for the container step, and an event on
// sched_setaffinity through a ring buffer.
namespace tarvi::kernel {

/// A loaded kernel layer and what it runs.
struct OpenedKernel {
  std::unique_ptr<TaskSource> tasks;
  Features features;
};

/// Probes the kernel under `roots` and loads each feature on its own, as on a kernel that also
/// lacks the pieces in `without`; a feature the kernel refuses runs a lesser way or not at all.
/// Fails, saying why in one line, when not even the task listing loads (no BTF, no privilege, no
/// task iterator, a listing the verifier rejects, a build without the BPF toolchain).
Result<OpenedKernel> OpenKernel(const Roots& roots, const Pieces& without);

/// OpenKernel with everything the kernel has.
Result<std::unique_ptr<TaskSource>> OpenBpfTaskSource(const Roots& roots);

}  // namespace tarvi::kernel
