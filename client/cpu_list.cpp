#include "client/cpu_list.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "client/cpuset_root.h"

namespace tarvi::client {
namespace {

// One optional sign and decimal digits filling the whole text, within the signed 64-bit range.
bool parseNumber(std::string_view s, int64_t* out) {
  size_t start = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    start = 1;
  }
  if (start == s.size()) return false;
  for (size_t i = start; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // Parse the magnitude as unsigned so that the most negative value fits too.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (!negative && mag > kMaxPos) return false;
  if (negative && mag > kMaxPos + 1) return false;
  *out = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// Calls `fn(item)` for each comma-separated item, empty ones included, until `fn` returns an
// error. Views, not copies: the text may be as long as the configuration it came from.
template <typename Fn>
Error eachItem(std::string_view text, Fn fn) {
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    if (Error err = fn(text.substr(start, comma - start)); err) return err;
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

Error invalidFormat(const std::string& text) {
  return Error::Format("invalid format: %s", text.c_str());
}

}  // namespace

Result<int64_t> maxCPU(const std::string& text) {
  int64_t max = 0;
  Error err = eachItem(text, [&](std::string_view item) {
    size_t dash = item.find('-');
    std::string_view part = dash == std::string_view::npos ? item : item.substr(dash + 1);
    int64_t v = 0;
    if (!parseNumber(part, &v)) return invalidFormat(text);
    max = std::max(max, v);
    return Error();
  });
  if (err) return err;
  return max;
}

Result<std::vector<uint32_t>> cvtCPUStr(const std::string& text) {
  std::vector<uint32_t> list;
  // Checked before each append, so a range such as 1-4000000000 costs no more than the limit.
  auto append = [&](int64_t v) {
    if (list.size() >= kMaxCPUListItems) {
      return Error("invalid format: CPU list of more than 1024 items");
    }
    list.push_back(static_cast<uint32_t>(v));
    return Error();
  };
  Error err = eachItem(text, [&](std::string_view item) {
    size_t dash = item.find('-');
    int64_t lower = 0;
    int64_t upper = 0;
    if (dash == std::string_view::npos) {
      if (!parseNumber(item, &lower)) return invalidFormat(text);
      return append(lower);
    }
    if (!parseNumber(item.substr(0, dash), &lower)) return invalidFormat(text);
    if (!parseNumber(item.substr(dash + 1), &upper)) return invalidFormat(text);
    if (lower > upper) return invalidFormat(text);
    for (int64_t v = lower; v <= upper; v++) {
      if (Error e = append(v); e) return e;
    }
    return Error();
  });
  if (err) return err;
  return list;
}

bool isContainZeroCPU(const std::vector<uint32_t>& list) {
  return std::find(list.begin(), list.end(), 0u) != list.end();
}

Error checkCoresAvailable(const Roots& roots, const std::string& cpus) {
  std::string available = ReadAvailableCPUs(roots);
  Result<int64_t> availableMax = maxCPU(available);
  if (!availableMax.Ok()) return availableMax.Err();
  Result<int64_t> requestedMax = maxCPU(cpus);
  if (!requestedMax.Ok()) return requestedMax.Err();
  if (availableMax.Value() < requestedMax.Value()) {
    return Error::Format("requested CPUs are not available - requested %s, available:%s",
                         cpus.c_str(), available.c_str());
  }
  return {};
}

}  // namespace tarvi::client
