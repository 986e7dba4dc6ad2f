#pragma once

#include "kernel/features.h"
#include "utils/error.h"
#include "utils/roots.h"

// What the running kernel offers the isolation programs, read before anything is loaded.
namespace tarvi::kernel {

/// The pieces the kernel under `roots` has: each kernel function a feature calls or traces, as
/// libbpf looks it up in the kernel's BTF at load, and the sched_setaffinity exit event tracefs
/// names.
/// "read the kernel's BTF <path>: <message>" when the BTF cannot be parsed.
Result<Pieces> ProbePieces(const Roots& roots);

}  // namespace tarvi::kernel
