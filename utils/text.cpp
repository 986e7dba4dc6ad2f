/*
 * Formats text and JSON: quoting, trimming, list printing, UTF-8 repair and a compact JSON
 * encoder. Quoting, JSON strings and UTF-8 repair share decodeRune, which reports a malformed byte
 * as -1 with length 1, and each writes that byte in its own way. EncodeJSON walks the value
 * recursively through encode, appending to a single string, so the recursion goes as deep as the
 * value is nested.
 */
#include "utils/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tarvi {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length and the rune, or length 1 and -1 for
// an invalid byte.
int decodeRune(std::string_view s, size_t i, int32_t* rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  int len = 0;
  int32_t r = 0;
  int32_t min = 0;
  // The lead byte gives the length and the top bits of the code point, and min is the smallest
  // value that needs that length. For E2 82 AC, r starts as 2, becomes 0x82 and ends as 0x20AC.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    *rune = -1;
    return 1;
  }
  if (i + len > s.size()) {
    *rune = -1;
    return 1;
  }
  for (int k = 1; k < len; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *rune = -1;
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: E2
      // followed by "A" gives one invalid byte and then "A".
      return 1;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, such as C0 80 for U+0000, as well as surrogates and values above the
  // Unicode range.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *rune = -1;
    return 1;
  }
  *rune = r;
  return len;
}


// Whether a code point is kept as it is in quoted text: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Control characters, spaces other than U+0020, format characters,
// private use and non-characters are escaped; other unassigned code points are taken as
// printable (no Unicode tables here).
bool isPrintRune(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  // The early return relies on the table being sorted and free of overlaps; a range added out of
  // order could be missed.
  for (const Range& g : kNotPrint) {
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

void encodeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    int32_t r;
    int n = decodeRune(s, i, &r);
    i += n;
    if (r == -1) {
      out += "\\ufffd";
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      out += kHex[(r >> 12) & 0xF];
      out += kHex[(r >> 8) & 0xF];
      out += kHex[(r >> 4) & 0xF];
      out += kHex[r & 0xF];
      continue;
    }
    AppendUTF8(out, static_cast<uint32_t>(r));
  }
  out += '"';
}

// A double in JSON: the shortest digits that read back to the same value, written plainly
// (padded with zeros, never the exact binary expansion) except for very small or large
// magnitudes, which take an exponent: e+21 keeps two digits, e-07 is written e-7.
void encodeDouble(std::string& out, double d) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip. 123.45 comes out as
  // 1.2345e+02, which the steps below split into the digits 12345 and the exponent 2.
  std::to_chars_result res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::string_view expText = s.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 but must be written plainly; it ends in the next
  // branch as "0", or "-0" when negative.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    if (exp >= 0 && exp < 10) out += '0';
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp >= n - 1) {
    // The point falls at or after the last digit, so zeros fill the gap: 1500 has the digits 15
    // and the exponent 3, and 3 - 1 = 2 zeros follow.
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits: 12345 with exponent 2 splits after three digits, giving
    // 123.45.
    const size_t point = static_cast<size_t>(exp) + 1;
    out += digits.substr(0, point) + "." + digits.substr(point);
  } else {
    out += "0.";
    // 0.0015 has the digits 15 and the exponent -3, so two zeros come between the point and the
    // digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

void encode(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    // Signed and unsigned integers are written from their own 64-bit types; going through double
    // would lose digits above 2 to the power 53.
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      encodeDouble(out, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      encodeString(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        encode(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's default object is a std::map, so iteration is already in byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        encodeString(out, k);
        out += ':';
        encode(out, e);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
  }
}

}  // namespace

// Quotes text in the style of a Go string literal. Unlike encodeString it keeps the value of a
// malformed byte, so 0xFF is written as \xff and not as a replacement character.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    int32_t r;
    int n = decodeRune(s, i, &r);
    if (r == -1) {
      // i has not moved yet, so s[i] is still the byte that failed to decode.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintRune(r)) {
      AppendUTF8(out, static_cast<uint32_t>(r));
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHex[(r >> 4) & 0xF];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
    }
  }
  out += '"';
  return out;
}

// Strips ASCII white space only; text made up entirely of it gives an empty string.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string FormatList(const std::vector<uint32_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(v[i]);
  }
  return out + "]";
}

// Elements are joined as they are, without quotes, so {"a b", "c"} prints as [a b c] and cannot be
// split back reliably.
std::string FormatList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int32_t r;
    int n = decodeRune(s, i, &r);
    if (r == -1) {
      // These three bytes are U+FFFD in UTF-8. Each malformed byte gets its own, so a cut-off E2
      // 82 yields two, and the result can outgrow the space reserved.
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string EncodeJSON(const nlohmann::json& v) {
  std::string out;
  encode(out, v);
  return out;
}

// The caller must pass a valid code point, as nothing is checked here; the local callers pass only
// what decodeRune accepted. U+20AC takes the three-byte branch and becomes E2 82 AC, the reverse
// of the decoding.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace tarvi
