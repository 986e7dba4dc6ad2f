#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvi {

/// How the first JSON value of a text ends, checked against the JSON grammar. A fault names the
/// offending byte, quoted, and where in the grammar it stands ("invalid character 'x' looking for
/// beginning of value", "... in string literal").
struct JSONScan {
  enum class Outcome { Value, Empty, Truncated, Invalid };
  Outcome outcome = Outcome::Value;
  size_t end = 0;       // one past the value (Value) or the offending byte (Invalid)
  std::string message;  // the syntax fault (Invalid)
};

/// Deepest nesting of objects and arrays accepted; no real input comes near it, and it bounds the
/// work and stack of everything that walks a decoded value.
inline constexpr size_t kMaxJSONDepth = 512;

/// Scans one JSON value after optional white space; what follows it is not looked at.
/// Nesting deeper than kMaxJSONDepth is refused ("JSON nested deeper than 512 levels").
JSONScan ScanJSONValue(std::string_view text);

/// The fault for bytes after the first value, naming the first that is not white space
/// ("invalid character 'x' after top-level value"); "" when they are only white space.
std::string CheckJSONTail(std::string_view text, size_t end);

}  // namespace tarvi

namespace tarvi {

/// Reads a JSON value that ScanJSONValue has accepted, without building a tree: a decoder takes
/// the members it wants and skips the rest, so memory stays at what it keeps. Calls on text the
/// scanner has not accepted are undefined.
class JSONCursor {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  explicit JSONCursor(std::string_view text) : s(text) {}

  /// The kind of the next value (white space before it is passed over).
  Kind Peek();
  /// Passes over the next value, in time linear in its length.
  void Skip();
  /// The next value, a string, decoded: escapes resolved, bytes that are not UTF-8 and lone
  /// surrogates read as U+FFFD.
  std::string String();
  /// The next value, a number, as its literal text.
  std::string_view Number();
  /// Calls `fn(key)` for each member of the next value, an object; `fn` must read or skip the
  /// member's value.
  template <typename Fn>
  void Members(Fn fn);
  /// Calls `fn()` for each element of the next value, an array; `fn` must read or skip it.
  template <typename Fn>
  void Elements(Fn fn);

 private:
  void space();
  bool more(char close);  // past "," or at the closing bracket (consumed; false)

  std::string_view s;
  size_t i = 0;
};

template <typename Fn>
void JSONCursor::Members(Fn fn) {
  space();
  i++;  // '{'
  while (more('}')) {
    std::string key = String();
    space();
    i++;  // ':'
    fn(key);
  }
}

template <typename Fn>
void JSONCursor::Elements(Fn fn) {
  space();
  i++;  // '['
  while (more(']')) fn();
}

}  // namespace tarvi
