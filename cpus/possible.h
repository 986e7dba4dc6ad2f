#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"
#include "utils/roots.h"

// How many CPU ids the kernel may hand out, against how many a mask holds: a kernel with more
// refuses every affinity call made with our masks, so each program checks before it relies on
// them rather than find out task by task.
namespace tarvi::cpus {

/// One more than the highest CPU of <sys>/devices/system/cpu/possible (the kernel's nr_cpu_ids).
/// "open <path>: ..." or "read <path>: ..." when the file cannot be read, "invalid cpu list: <text>" when it is not
/// a non-empty list of CPU numbers.
Result<uint32_t> PossibleCpuIds(const Roots& roots);

/// "the kernel has N possible cpus; <program> handles at most 1024" when the possible CPUs do
/// not fit a mask. Empty when they fit, and when the file cannot be read or parsed: the
/// affinity calls then say what does not fit (ReportedReads).
Error CheckCpuLimit(const Roots& roots, std::string_view program);

}  // namespace tarvi::cpus
