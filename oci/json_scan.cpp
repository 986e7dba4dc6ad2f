/*
 * Checks JSON text against the grammar in one forward pass, then decodes accepted text on demand
 * without building a tree. The scan helpers take a start index and return the end of their token
 * or a fault, which ScanJSONValue hands straight up. The cursor's methods share one position;
 * String, Number and Skip leave it just past the value. The cursor indexes with few bounds checks,
 * so its text must have passed ScanJSONValue first.
 */
#include "oci/json_scan.h"

#include <cstdint>
#include <vector>

#include "utils/text.h"

namespace tarvi {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as a fault names it: read as the code point of the same number, escaped as GoQuote
// escapes it and put in single quotes; a single quote is escaped, a double quote is not.
std::string quoteChar(char ch) {
  // A plain char may be signed; unsigned keeps the range test and shifts below right for bytes
  // from 0x80 up.
  auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  if (c < 0x80) {
    rune = static_cast<char>(c);
  } else {
    // Two-byte UTF-8 for 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
    rune += static_cast<char>(0xC0 | (c >> 6));
    rune += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string q = GoQuote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// `at` must lie inside the text, since the byte there is read for the message.
JSONScan invalid(std::string_view s, size_t at, const std::string& context) {
  return {JSONScan::Outcome::Invalid, at, "invalid character " + quoteChar(s[at]) + " " + context};
}

JSONScan truncated() { return {JSONScan::Outcome::Truncated}; }

// A string starting at its opening quote; on success `end` is past the closing quote.
JSONScan scanString(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {JSONScan::Outcome::Value, i + 1};
    // JSON wants control bytes escaped. Bytes from 0x80 up pass unchecked here; JSONCursor::String
    // replaces those that are not UTF-8.
    if (c < 0x20) return invalid(s, i, "in string literal");
    if (c != '\\') continue;
    if (++i >= s.size()) return truncated();
    char e = s[i];
    if (e == 'u') {
      // The check covers the four digits; whether surrogates pair up is left to
      // JSONCursor::String.
      for (int k = 0; k < 4; k++) {
        if (++i >= s.size()) return truncated();
        if (!isHex(s[i])) return invalid(s, i, "in \\u hexadecimal character escape");
      }
    } else if (std::string_view("bfnrt\\/\"").find(e) == std::string_view::npos) {
      return invalid(s, i, "in string escape code");
    }
  }
  return truncated();
}

// A number; it ends at the first byte that cannot continue it (or at the end of the text).
JSONScan scanNumber(std::string_view s, size_t i) {
  size_t n = s.size();
  if (s[i] == '-') {
    if (++i >= n) return truncated();
    if (!isDigit(s[i])) return invalid(s, i, "in numeric literal");
  }
  // A leading zero stands alone: "012" ends after the 0, and the 1 is then reported as out of
  // place by whoever looks at what follows.
  if (s[i] == '0') {
    i++;
  } else {
    while (i < n && isDigit(s[i])) i++;
  }
  if (i < n && s[i] == '.') {
    if (++i >= n) return truncated();
    if (!isDigit(s[i])) return invalid(s, i, "after decimal point in numeric literal");
    while (i < n && isDigit(s[i])) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    if (++i >= n) return truncated();
    if (s[i] == '+' || s[i] == '-') {
      if (++i >= n) return truncated();
    }
    if (!isDigit(s[i])) return invalid(s, i, "in exponent of numeric literal");
    while (i < n && isDigit(s[i])) i++;
  }
  return {JSONScan::Outcome::Value, i};
}

// The caller has matched the first byte, which picks the word, so comparing starts at the second.
// "nul" is truncated, while "nulx" is faulted at the x.
JSONScan scanLiteral(std::string_view s, size_t i) {
  std::string_view word = s[i] == 't' ? "true" : s[i] == 'f' ? "false" : "null";
  for (size_t k = 1; k < word.size(); k++) {
    if (i + k >= s.size()) return truncated();
    if (s[i + k] != word[k]) {
      return invalid(s, i + k,
                     "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
    }
  }
  return {JSONScan::Outcome::Value, i + word.size()};
}

}  // namespace

JSONScan ScanJSONValue(std::string_view s) {
  enum class St { BeginValue, BeginValueOrEmpty, BeginKeyOrEmpty, BeginKey, AfterKey, EndValue };
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) i++;
  if (i == s.size()) return {JSONScan::Outcome::Empty};
  // An explicit stack instead of recursion, so nesting in the input does not use up the call
  // stack.
  std::vector<char> open;  // the enclosing '{' and '['
  St st = St::BeginValue;
  for (;;) {
    // Tested before the end of the text, so a value that ends the text counts as complete, and the
    // EndValue case below can rely on a non-empty stack.
    if (st == St::EndValue && open.empty()) return {JSONScan::Outcome::Value, i};
    if (i >= s.size()) return truncated();
    char c = s[i];
    if (isSpace(c)) {
      i++;
      continue;
    }
    JSONScan part;
    switch (st) {
      case St::BeginValueOrEmpty:
      case St::BeginKeyOrEmpty:
        // An empty container closes here, right after its opening bracket. A comma leads to
        // BeginKey or BeginValue instead, so "[1,]" is refused at the bracket.
        if (c == (st == St::BeginKeyOrEmpty ? '}' : ']')) {
          open.pop_back();
          i++;
          st = St::EndValue;
        } else {
          // The byte is not consumed; the next turn reads it again in the new state.
          st = st == St::BeginKeyOrEmpty ? St::BeginKey : St::BeginValue;
        }
        continue;
      case St::BeginKey:
        if (c != '"') return invalid(s, i, "looking for beginning of object key string");
        part = scanString(s, i);
        if (part.outcome != JSONScan::Outcome::Value) return part;
        i = part.end;
        st = St::AfterKey;
        continue;
      case St::AfterKey:
        if (c != ':') return invalid(s, i, "after object key");
        i++;
        st = St::BeginValue;
        continue;
      case St::BeginValue:
        if (c == '{' || c == '[') {
          // With 512 brackets open, the 513th is refused before it is pushed.
          if (open.size() >= kMaxJSONDepth)
            return {JSONScan::Outcome::Invalid, i, "JSON nested deeper than 512 levels"};
          open.push_back(c);
          i++;
          st = c == '{' ? St::BeginKeyOrEmpty : St::BeginValueOrEmpty;
          continue;
        }
        if (c == '"') {
          part = scanString(s, i);
        } else if (c == '-' || isDigit(c)) {
          part = scanNumber(s, i);
        } else if (c == 't' || c == 'f' || c == 'n') {
          part = scanLiteral(s, i);
        } else {
          return invalid(s, i, "looking for beginning of value");
        }
        if (part.outcome != JSONScan::Outcome::Value) return part;
        i = part.end;
        st = St::EndValue;
        continue;
      case St::EndValue:
        if (open.back() == '{') {
          if (c == ',') {
            st = St::BeginKey;
          } else if (c == '}') {
            open.pop_back();
          } else {
            return invalid(s, i, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            st = St::BeginValue;
          } else if (c == ']') {
            open.pop_back();
          } else {
            return invalid(s, i, "after array element");
          }
        }
        // Steps past the comma or bracket. After a bracket the state stays EndValue, so the closed
        // container counts as a finished value of the one around it.
        i++;
        continue;
    }
  }
}

// `end` is where the scan stopped: for "1 2" it is 1, and the fault names the 2.
std::string CheckJSONTail(std::string_view text, size_t end) {
  for (size_t i = end; i < text.size(); i++) {
    if (!isSpace(text[i])) return invalid(text, i, "after top-level value").message;
  }
  return "";
}

}  // namespace tarvi

namespace tarvi {
namespace {

uint32_t hex4(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t k = at; k < at + 4; k++) {
    char c = s[k];
    // Setting bit 0x20 turns a letter to lower case, so 'E' and 'e' both give 14; "00E9" gives 14
    // * 16 + 9 = 233.
    v = v * 16 + static_cast<uint32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

void JSONCursor::space() {
  while (i < s.size() && isSpace(s[i])) i++;
}

// Runs before each member or element. The callback must have consumed the previous value, or the
// cursor would still stand on it and take it for the next one.
bool JSONCursor::more(char close) {
  space();
  if (s[i] == ',') {
    i++;
    space();
  }
  if (s[i] == close) {
    i++;
    return false;
  }
  return true;
}

// Stops at the value's first byte, so calling it again gives the same answer. In accepted text the
// default case is a digit or a minus sign.
JSONCursor::Kind JSONCursor::Peek() {
  space();
  switch (s[i]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

// One depth serves both bracket kinds, as the scanner has already matched them. A scalar leaves it
// at 0 and ends after one turn; [1,{"a":2}] goes 1, 2, 1, 0.
void JSONCursor::Skip() {
  size_t depth = 0;
  space();
  do {
    char c = s[i];
    if (c == '"') {
      // Strings are passed over whole, so brackets inside them do not change the depth.
      for (i++; s[i] != '"'; i++) {
        // Jumps over the escaped byte, so \" does not end the string.
        if (s[i] == '\\') i++;
      }
      i++;
    } else if (c == '{' || c == '[') {
      depth++;
      i++;
    } else if (c == '}' || c == ']') {
      depth--;
      i++;
    } else if (c == ',' || c == ':' || isSpace(c)) {
      i++;
    } else {
      // A number or a literal: up to the next delimiter.
      while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
    }
  } while (depth > 0);
}

std::string JSONCursor::String() {
  space();
  std::string out;
  size_t run = ++i;  // start of bytes copied as they are
  // Runs break at a backslash or the closing quote, both ASCII, so repairing them one by one
  // cannot split a valid multi-byte sequence.
  auto flush = [&] { out += ToValidUTF8(s.substr(run, i - run)); };
  while (s[i] != '"') {
    if (s[i] != '\\') {
      i++;
      continue;
    }
    flush();
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t r = hex4(s, i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate counts only together with the low one right after it.
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            uint32_t lo = hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = kReplacement;
            }
          } else {
            r = kReplacement;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = kReplacement;
        }
        AppendUTF8(out, r);
        break;
      }
      default: out += e; break;  // '"', '\\', '/'
    }
    run = i;
  }
  flush();
  i++;
  return out;
}

// The view points into the cursor's text and must not outlive it. Nothing is converted, so range
// checks fall to the caller.
std::string_view JSONCursor::Number() {
  space();
  size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return s.substr(start, i - start);
}

}  // namespace tarvi
