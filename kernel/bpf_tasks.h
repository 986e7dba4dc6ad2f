#pragma once

#include <memory>
#include <string>

#include "kernel/task_source.h"
#include "utils/error.h"

// The TaskSource of BPF programs: a task iterator for passes over the host, a cgroup iterator for
// the container step, and an event on sched_setaffinity through a ring buffer.
namespace tarvi::kernel {

/// Loads and attaches the programs, or says why it cannot (no BTF, no privilege, a kernel
/// without the features, a build without the BPF toolchain). The reason is one short line.
Result<std::unique_ptr<TaskSource>> OpenBpfTaskSource();

}  // namespace tarvi::kernel
