/*
 * Converts between CPU sets and their two text forms, lists and hexadecimal masks. List parsing
 * goes through ScanList, which splits the items and reads the numbers with ParseListNumber, while
 * the callback here checks the range and fills the set. Both formatters first bring the CPUs into
 * ascending order, then build the text from runs or from 32-bit groups.
 */
#include "cpus/cpu_list.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "utils/text.h"

namespace tarvi::cpus {

bool ParseListNumber(std::string_view s, int64_t* out) {
  size_t start = 0;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no plus sign, and no minus for an
  // unsigned type.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    start = 1;
  }
  if (start == s.size()) return false;
  for (size_t i = start; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // The magnitude is read unsigned so that the most negative value fits too.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), mag);
  // Only digits are left at this point, so an error here means the number does not fit in 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (!negative && mag > kMaxPos) return false;
  // The negative side reaches one further: a magnitude of 2^63 is the lowest signed value.
  if (negative && mag > kMaxPos + 1) return false;
  *out = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

Result<cpuSet> ParseCpuList(std::string_view text) {
  const std::string s = TrimSpace(text);
  cpuSet out;
  if (s.empty()) return out;
  bool ok = ScanList(s, [&](int64_t lo, int64_t hi) {
    // ScanList has ensured lo <= hi, so these two tests bound the whole range. They come before
    // the loop so that "0-4000000000" is refused without counting through it.
    if (lo < 0 || hi >= static_cast<int64_t>(kMaxCpus)) return false;
    for (int64_t c = lo; c <= hi; c++) out.Set(static_cast<uint32_t>(c));
    return true;
  });
  if (!ok) return Error("invalid cpu list: " + std::string(text));
  return out;
}

Result<cpuSet> ParseCpuMask(std::string_view text) {
  const std::string s = TrimSpace(text);
  auto bad = [&] { return Error("invalid cpu mask: " + std::string(text)); };
  if (s.empty()) return bad();
  cpuSet out;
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
    // For "1f" the f sets CPUs 0 to 3, then the 1, with base 4, sets CPU 4.
    for (uint32_t b = 0; b < 4; b++) {
      if (!(v >> b & 1)) continue;
      if (base + b >= kMaxCpus) return bad();
      out.Set(base + b);
    }
    // Zero digits far beyond the mask are what a kernel with many possible CPUs writes.
    if (base < kMaxCpus) base += 4;
  }
  return out;
}

std::string FormatCpuList(const std::vector<uint32_t>& cpus) {
  std::vector<uint32_t> v = cpus;
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::string out;
  for (size_t i = 0; i < v.size();) {
    // j runs to the end of the consecutive run that starts at i: 0,2,3,4,7 gives "0", "2-4" and
    // "7".
    size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) j++;
    if (!out.empty()) out += ',';
    out += std::to_string(v[i]);
    if (j > i) out += "-" + std::to_string(v[j]);
    i = j + 1;
  }
  return out;
}

std::string FormatCpuList(const cpuSet& cpus) { return FormatCpuList(ListOf(cpus)); }

std::string FormatCpuMask(const cpuSet& cpus) {
  std::vector<uint32_t> list = ListOf(cpus);
  if (list.empty()) return "0";
  // The highest CPU fixes the number of groups, so the first is never zero: CPUs 0, 1 and 32 need
  // 32 / 32 + 1 = 2 groups and give "1,00000003".
  std::vector<uint32_t> groups(list.back() / 32 + 1, 0);
  for (uint32_t c : list) groups[c / 32] |= uint32_t{1} << (c % 32);
  char buf[16];
  snprintf(buf, sizeof buf, "%x", groups.back());
  std::string out = buf;
  for (size_t i = groups.size() - 1; i-- > 0;) {
    // Lower groups are padded to eight digits, as each must keep its place value.
    snprintf(buf, sizeof buf, ",%08x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace tarvi::cpus
