#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvi {

/// How the first JSON value of a text ends, checked with the syntax rules of Go's decoder so
/// that faults read the way Go reports them ("invalid character 'x' looking for beginning of
/// value").
struct JSONScan {
  enum class Outcome { Value, Empty, Truncated, Invalid };
  Outcome outcome = Outcome::Value;
  size_t end = 0;       // one past the value (Value) or the offending byte (Invalid)
  std::string message;  // the syntax fault (Invalid)
};

/// Scans one JSON value after optional white space; what follows it is not looked at.
/// Nesting deeper than 10000 levels is refused ("exceeded max depth").
JSONScan ScanJSONValue(std::string_view text);

/// The fault Go reports for bytes after the first value: "" when they are only white space.
std::string CheckJSONTail(std::string_view text, size_t end);

}  // namespace tarvi
