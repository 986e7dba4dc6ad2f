#pragma once

#include <chrono>
#include <string_view>

#include "utils/error.h"

namespace tarvi {

/// A duration written as an optionally signed sequence of decimal numbers, each with an optional
/// fraction and a unit (ns, us, µs, μs, ms, s, m, h), as "1m30s", "-5s" or "1.5h"; a bare "0"
/// needs no unit. Fails with "time: invalid duration \"...\"", "time: missing unit in duration
/// \"...\"" or "time: unknown unit \"...\" in duration \"...\"", and beyond about 292 years.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace tarvi
