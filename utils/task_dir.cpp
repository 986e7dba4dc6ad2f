/*
 * Parses task ids and stat lines by hand, without allocating. Both stat parsers skip past the last
 * closing parenthesis and then count blank-separated fields from 0, which is the state; they
 * differ in the index they stop at and in what they return.
 */
#include "utils/task_dir.h"

namespace tarvi {

bool ParseTaskId(const char* name, pid_t* out) {
  if (*name == '\0') return false;
  int64_t v = 0;
  for (const char* p = name; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checking after each digit keeps v small enough that the next step cannot overflow 64 bits,
    // however long the name is.
    if (v > INT32_MAX) return false;
  }
  *out = static_cast<pid_t>(v);
  return true;
}

std::optional<TaskStat> ParseTaskStat(std::string_view line) {
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(close + 1);
  // Fields from 3 (state) on; the flags word is field 9, the seventh after the name.
  constexpr int kFlagsIndex = 6;
  int field = 0;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) i++;
    if (i == rest.size()) break;
    size_t end = i;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') end++;
    if (field == kFlagsIndex) {
      uint64_t v = 0;
      for (size_t k = i; k < end; k++) {
        char c = rest[k];
        // Tested before multiplying, so v * 10 + 9 cannot wrap. The bound is slightly strict: it
        // also refuses 18446744073709551610 and up, the last six values that would fit.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      // comm is a view into the caller's line, so it is valid only while that buffer lives
      // unchanged.
      return TaskStat{.comm = line.substr(open + 1, close - open - 1), .flags = v};
    }
    field++;
    i = end;
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseTaskStart(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Field 22, the twentieth after the name.
  constexpr int kStartIndex = 19;
  int field = 0;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) i++;
    if (i == rest.size()) break;
    size_t end = i;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') end++;
    if (field == kStartIndex) {
      if (end == i) return std::nullopt;
      uint64_t v = 0;
      for (size_t k = i; k < end; k++) {
        char c = rest[k];
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    }
    field++;
    i = end;
  }
  return std::nullopt;
}

}  // namespace tarvi
