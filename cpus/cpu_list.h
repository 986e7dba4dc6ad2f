#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cpus/cpu_set.h"
#include "utils/error.h"

// CPU list texts ("2-5,8") and the kernel's hexadecimal masks ("00000000,0000000f"): the one
// place they are split, read and written. Pure text, no file access.
namespace tarvi::cpus {

/// A decimal number with an optional sign filling the whole text, within the signed 64-bit
/// range; false for anything else.
bool ParseListNumber(std::string_view s, int64_t* out);

/// Calls fn(item) for each comma-separated item of `text`, empty ones included, in text order,
/// while fn returns true. False when fn stopped the scan.
template <typename Fn>
bool ForEachListItem(std::string_view text, Fn&& fn) {
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    if (!fn(text.substr(start, comma - start))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

/// Reads each item of `text` as a number or a range lower-upper (split at its first "-", parts
/// as ParseListNumber reads them) and calls fn(lower, upper) in text order while fn returns
/// true. False for an item of another form, a range whose lower part exceeds its upper, or when
/// fn stopped the scan.
template <typename Fn>
bool ScanList(std::string_view text, Fn&& fn) {
  return ForEachListItem(text, [&](std::string_view item) {
    size_t dash = item.find('-');
    int64_t lower = 0, upper = 0;
    if (dash == std::string_view::npos) {
      if (!ParseListNumber(item, &lower)) return false;
      upper = lower;
    } else if (!ParseListNumber(item.substr(0, dash), &lower) ||
               !ParseListNumber(item.substr(dash + 1), &upper) || lower > upper) {
      return false;
    }
    return fn(lower, upper);
  });
}

/// The CPUs of a list text as the kernel writes it; white space around it is
/// ignored, an empty text is the empty set. "invalid cpu list: <text>" for anything else,
/// a CPU beyond the mask included.
Result<cpuSet> ParseCpuList(std::string_view text);
/// The CPUs of a mask text; "invalid cpu mask: <text>" for anything but hex groups or a CPU
/// beyond the mask.
Result<cpuSet> ParseCpuMask(std::string_view text);
/// The CPUs in range form, ascending and without repeats ("0-3,8"); "" for none.
std::string FormatCpuList(const cpuSet& cpus);
/// The same for a list of numbers in any order, repeats allowed, numbers beyond the mask too.
std::string FormatCpuList(const std::vector<uint32_t>& cpus);
/// The mask in 32-bit groups, highest first, without leading zero groups ("3", "1,00000000");
/// "0" for the empty set.
std::string FormatCpuMask(const cpuSet& cpus);

}  // namespace tarvi::cpus
