#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

// Listing the proc tree's task directories and reading a task's stat line, for the walks that
// visit every task on the host: getdents64 into a stack buffer, nothing allocated per entry.
namespace tarvi {

/// A directory entry name that is a decimal task id (names such as "self" are not).
bool ParseTaskId(const char* name, pid_t* out);

/// Calls fn(id) for every numeric entry of the open directory. Returns 0 or the errno of the
/// failed read.
template <typename Fn>
int ForEachTaskId(int dirfd, Fn&& fn) {
  alignas(8) char buf[16384];
  for (;;) {
    ssize_t n = ::getdents64(dirfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t id;
      if (ParseTaskId(d->d_name, &id)) fn(id);
    }
  }
}

/// What the walks need of a task's stat line.
struct TaskStat {
  std::string_view comm;  // the command name, inside the line
  uint64_t flags = 0;     // field 9, the kernel's per-task flags
};

/// The command name and flags of a stat line. Fields after the name are counted from the
/// line's last ")", because the name may hold blanks and parentheses. Nothing when the line
/// has no name or its flags field is missing or not a decimal number.
std::optional<TaskStat> ParseTaskStat(std::string_view line);

}  // namespace tarvi
