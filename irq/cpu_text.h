#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "utils/error.h"

// The two ways the kernel writes a CPU set in /proc/irq and /sys: a list ("0-3,8", the
// *_list files) and a hexadecimal mask in comma-separated 32-bit groups ("00000000,0000000f",
// default_smp_affinity and the workqueue cpumask). Pure text, no file access.
namespace tarvi::irq {

/// A set of CPU numbers, ascending.
using Cpus = std::set<uint32_t>;

/// Highest CPU number a text may name; a larger one is refused rather than allocated.
inline constexpr uint32_t kMaxCpu = 65535;

/// The CPUs of a list text; blanks and a line end around it are ignored, an empty text is the
/// empty set. "invalid cpu list: <text>" for anything else.
Result<Cpus> ParseCpuList(std::string_view text);
/// The CPUs of a mask text; "invalid cpu mask: <text>" for anything but hex groups.
Result<Cpus> ParseCpuMask(std::string_view text);
/// "0-3,8"; "" for the empty set.
std::string FormatCpuList(const Cpus& cpus);
/// The mask in 32-bit groups, highest first, without leading zero groups ("3", "1,00000000");
/// "0" for the empty set.
std::string FormatCpuMask(const Cpus& cpus);

/// The CPUs in both sets.
Cpus Intersect(const Cpus& a, const Cpus& b);
/// The CPUs of `a` not in `b`.
Cpus Without(const Cpus& a, const Cpus& b);

}  // namespace tarvi::irq
