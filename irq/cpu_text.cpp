/*
 * Parses and prints CPU sets in the kernel's list and mask notations, and offers two set
 * operations on them. Both parsers trim the text, build an ordered set and refuse numbers above
 * kMaxCpu. The formatters rely on that ascending order to find runs and the highest CPU.
 */
#include "irq/cpu_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

namespace tarvi::irq {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool number(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // from_chars stops at the first non-digit, so the end must be checked too, or "3x" would pass as
  // 3. *out may be changed even when the result is false.
  return ec == std::errc() && p == s.data() + s.size() && *out <= kMaxCpu;
}

}  // namespace

Result<Cpus> ParseCpuList(std::string_view text) {
  std::string_view s = trim(text);
  Cpus out;
  auto bad = [&] { return Error("invalid cpu list: " + std::string(text)); };
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    size_t dash = item.find('-');
    uint32_t lo, hi;
    // The split is at the first dash, so "1-2-3" leaves "2-3" as the upper end, which is not a
    // number.
    if (dash == std::string_view::npos) {
      if (!number(item, &lo)) return bad();
      hi = lo;
    } else if (!number(item.substr(0, dash), &lo) || !number(item.substr(dash + 1), &hi) ||
               hi < lo) {
      return bad();
    }
    // `hi` is at most kMaxCpu, which bounds the work and keeps c from wrapping. Overlapping items
    // merge in the set.
    for (uint32_t c = lo; c <= hi; c++) out.insert(c);
  }
  return out;
}

Result<Cpus> ParseCpuMask(std::string_view text) {
  std::string_view s = trim(text);
  auto bad = [&] { return Error("invalid cpu mask: " + std::string(text)); };
  // Unlike an empty list, an empty mask is an error; the empty set is written "0".
  if (s.empty()) return bad();
  Cpus out;
  // Digits from the lowest: each hex digit holds four CPUs; commas only separate groups.
  uint32_t base = 0;
  for (size_t i = s.size(); i-- > 0;) {
    char ch = s[i];
    if (ch == ',') continue;
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else {
      return bad();
    }
    // For "10f", f gives CPUs 0-3, the 0 gives none, and the 1, at base 8, gives CPU 8. The limit
    // applies to set bits only, so extra leading zeros do no harm.
    for (int b = 0; b < 4; b++) {
      if (!(v >> b & 1)) continue;
      if (base + b > kMaxCpu) return bad();
      out.insert(base + b);
    }
    base += 4;
  }
  return out;
}

std::string FormatCpuList(const Cpus& cpus) {
  std::string out;
  for (auto it = cpus.begin(); it != cpus.end();) {
    uint32_t lo = *it, hi = lo;
    // Advances the outer loop's iterator past the run: {0,2,3,4,7} becomes "0,2-4,7".
    for (++it; it != cpus.end() && *it == hi + 1; ++it) hi = *it;
    if (!out.empty()) out += ',';
    out += std::to_string(lo);
    if (hi > lo) out += "-" + std::to_string(hi);
  }
  return out;
}

std::string FormatCpuMask(const Cpus& cpus) {
  if (cpus.empty()) return "0";
  // Sized by the highest CPU, so the last group is never zero: {0,1,32} needs 32 / 32 + 1 = 2
  // groups.
  std::vector<uint32_t> groups(*cpus.rbegin() / 32 + 1, 0);
  for (uint32_t c : cpus) groups[c / 32] |= uint32_t{1} << (c % 32);
  char buf[16];
  snprintf(buf, sizeof buf, "%x", groups.back());
  std::string out = buf;
  for (size_t i = groups.size() - 1; i-- > 0;) {
    // Lower groups need all eight digits, since position gives a digit its CPUs: "1,3" would be
    // read as CPUs 0, 1 and 4.
    snprintf(buf, sizeof buf, ",%08x", groups[i]);
    out += buf;
  }
  return out;
}

Cpus Intersect(const Cpus& a, const Cpus& b) {
  Cpus out;
  // The algorithm needs sorted inputs, which std::set provides.
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

Cpus Without(const Cpus& a, const Cpus& b) {
  Cpus out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace tarvi::irq
