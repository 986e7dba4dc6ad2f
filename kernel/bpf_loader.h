#pragma once

#include "utils/error.h"
#include "utils/roots.h"

// What the BPF objects share on their way into the kernel: libbpf's own log, its failures in
// our words, the kernel's BTF they are relocated against and the count of possible CPUs.
namespace tarvi::kernel {

/// Sends libbpf's warnings and errors to the debug log. The first call sets it for the process;
/// later calls do nothing.
void RouteLibbpfLog();

/// "<what>: <message>" for a libbpf failure: `err` is the -errno libbpf answers, or the errno
/// it leaves beside a NULL.
Error BpfError(const char* what, int err);

/// Nothing when the kernel's BTF under `roots` can be read; "the kernel has no BTF (<path>:
/// <message>)" otherwise.
Error CheckKernelBtf(const Roots& roots);

/// The CPUs the kernel may ever bring up, as libbpf counts them (the size of a per-CPU map's
/// value); "count the possible CPUs: <message>" when it cannot tell.
Result<int> PossibleCpus();

}  // namespace tarvi::kernel
