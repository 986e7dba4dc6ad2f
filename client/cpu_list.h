#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/roots.h"

// What the client checks of a CPU list text such as "2-5,8" before it asks the daemon: the
// highest CPU against the host's root cpuset, the expansion into CPU numbers, CPU 0. The text
// itself is read by the CPU list reader of the mask library.
namespace tarvi::client {

/// The highest CPU number named by `text`: single items and the upper parts of ranges are read,
/// lower parts are not. At least 0. "invalid format: <text>" when a read part is not a number.
Result<int64_t> maxCPU(const std::string& text);

/// Most CPUs one list may name after range expansion, duplicates counted; the daemon's masks hold
/// 1024 CPUs, so a longer list can only be a mistake or an attack.
inline constexpr size_t kMaxCPUListItems = 1024;

/// Every CPU of `text` in text order, ranges ascending, duplicates kept. Assumes `maxCPU` has
/// accepted the text; "invalid format: <text>" for a bad lower part or a reversed range,
/// "invalid format: CPU list of more than 1024 items" past kMaxCPUListItems.
Result<std::vector<uint32_t>> cvtCPUStr(const std::string& text);

/// Whether `list` holds CPU 0.
bool isContainZeroCPU(const std::vector<uint32_t>& list);

/// Compares the highest requested CPU with the highest CPU of the root cpuset (read afresh).
/// Returns the `maxCPU` error of either text, or "requested CPUs are not available - ...".
Error checkCoresAvailable(const Roots& roots, const std::string& cpus);

}  // namespace tarvi::client
