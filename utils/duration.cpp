/*
 * Parses texts such as "1h30m" or "-1.5s" into nanoseconds. ParseDuration strips an optional sign
 * and then consumes the view from the front, one number and unit at a time, adding each to an
 * unsigned total. The helpers advance the same view, so the caller tells whether digits were
 * present by comparing its size before and after. The sign is applied last, since the negative
 * range reaches one nanosecond further than the positive one.
 */
#include "utils/duration.h"

#include <cstdint>
#include <string>

namespace tarvi {
namespace {

constexpr uint64_t kMax = uint64_t{1} << 63;  // magnitude of the most negative duration

// Quotes a text for an error message: non-ASCII and control bytes as \xNN.
std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Checked before multiplying, so x * 10 plus a digit cannot wrap around in 64 bits.
    if (x > kMax / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMax) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; stops gaining precision instead of overflowing.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Digits beyond the precision are still consumed; left in place, they would be read as the
    // start of the next number.
    if (overflow) continue;
    if (x > (kMax - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMax) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Zero stands for an unknown unit, which no real unit uses.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // µs (micro sign, mu)
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  const Error invalid("time: invalid duration " + quote(orig));
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0".
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid;
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid;
    // leadingInt succeeds without digits too, as in ".5s", so only the shrunken view shows that
    // there were some.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid;  // "." or ".s": no digits at all

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) i++;
    // The unit runs to the next digit or dot: "1h30m" splits after "h", while "1h-30m" gives the
    // unknown unit "h-".
    if (i == 0) return Error("time: missing unit in duration " + quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) {
      return Error("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    }
    // Dividing the limit instead of multiplying v finds the overflow before it happens.
    if (v > kMax / unit) return invalid;
    v *= unit;
    // For "1.5h", v is 3600000000000 by now, f is 5 and scale is 10, so half an hour,
    // 1800000000000, is added.
    if (f > 0) {
      // A double keeps fractions of hours accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid;
    }
    d += v;
    if (d > kMax) return invalid;
  }
  // Negated while unsigned, because a total of 1<<63 has no positive int64_t form; it becomes the
  // most negative duration.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // The same magnitude without a minus sign does not fit and is rejected.
  if (d > kMax - 1) return invalid;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace tarvi
