#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/threads.h"

// Listing the proc tree's task directories and reading a task's stat line, for the walks that
// visit every task on the host: getdents64 into a stack buffer, nothing allocated per entry.
namespace tarvi {

/// Longest path a walk builds: the proc root plus at most "/<pid>/task/<tid>/stat".
inline constexpr size_t kTaskPathMax = 4096;
/// Longest proc root a walk accepts, leaving room for the rest of a task's path.
inline constexpr size_t kMaxProcRootLen = kTaskPathMax - 64;

/// A task path built in a caller's stack buffer; Keep()/Trim() let one buffer serve a whole
/// walk. The caller keeps the root within kMaxProcRootLen.
class TaskPath {
 public:
  explicit TaskPath(std::string_view root) { Add(root); }
  TaskPath& Add(std::string_view s) {
    memcpy(buf + len, s.data(), s.size());
    len += s.size();
    buf[len] = '\0';
    return *this;
  }
  TaskPath& AddNum(uint32_t n) {
    char digits[10];
    size_t i = sizeof digits;
    do {
      digits[--i] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    return Add(std::string_view(digits + i, sizeof digits - i));
  }
  size_t Keep() const { return len; }
  void Trim(size_t n) {
    len = n;
    buf[len] = '\0';
  }
  const char* c_str() const { return buf; }

 private:
  char buf[kTaskPathMax];
  size_t len = 0;
};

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

/// Pids are handed to a walk's threads in small batches: big enough that the threads rarely meet
/// on the counter, small enough that one slow batch does not leave the others idle at the end.
inline constexpr size_t kWalkBatch = 16;

/// How many threads a walk over `items` processes uses with at most `workers`: at least one,
/// never more than there are batches.
inline size_t WalkThreads(size_t items, int workers) {
  size_t batches = (items + kWalkBatch - 1) / kWalkBatch;
  return std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), batches));
}

/// Calls fn(worker, item) for every item (a pid, a task), split across
/// WalkThreads(pids.size(), workers) threads that take batches off one counter; worker 0 is the
/// calling thread. A thread that cannot be started leaves its share to the others. Returns when
/// every item has been handled.
template <typename T, typename Fn>
void ForEachInParallel(const std::vector<T>& pids, int workers, Fn&& fn) {
  std::atomic<size_t> next{0};
  auto work = [&](size_t worker) {
    for (;;) {
      size_t begin = next.fetch_add(kWalkBatch, std::memory_order_relaxed);
      if (begin >= pids.size()) return;
      size_t end = std::min(begin + kWalkBatch, pids.size());
      for (size_t i = begin; i < end; i++) fn(worker, pids[i]);
    }
  };
  const size_t n = WalkThreads(pids.size(), workers);
  std::vector<std::jthread> threads;
  threads.reserve(n - 1);
  for (size_t w = 1; w < n; w++) {
    std::jthread t = TryStartThread([&work, w] { work(w); });
    if (!t.joinable()) break;
    threads.push_back(std::move(t));
  }
  work(0);
  for (std::jthread& t : threads) t.join();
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

/// The start time of a stat line (field 22, clock ticks after boot): with the task id, what
/// tells a task from a later one that reuses its id. Nothing when missing or not a number.
std::optional<uint64_t> ParseTaskStart(std::string_view line);

}  // namespace tarvi
