#include "leakcheck/leakcheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "utils/sys_error.h"

namespace tarvi::leakcheck {
namespace {

// Paths are the proc root plus at most "/<pid>/task/<tid>/stat".
constexpr size_t kPathMax = 4096;
constexpr size_t kMaxRootLen = kPathMax - 64;
constexpr size_t kStatMax = 2048;
constexpr size_t kDentsBuf = 16384;
// Processes handed to a worker at a time: few meetings on the counter, little idle at the end.
constexpr size_t kBatch = 16;

// Appends a decimal number to buf at len; returns the new length.
size_t appendNum(char* buf, size_t len, uint32_t n) {
  char digits[10];
  size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  memcpy(buf + len, digits + i, sizeof digits - i);
  return len + sizeof digits - i;
}

size_t appendText(char* buf, size_t len, std::string_view s) {
  memcpy(buf + len, s.data(), s.size());
  return len + s.size();
}

// A directory entry that is a decimal task id; names such as "self" are not.
bool parseTaskId(const char* name, pid_t* out) {
  if (*name == '\0') return false;
  int64_t v = 0;
  for (const char* p = name; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return false;
  }
  *out = static_cast<pid_t>(v);
  return true;
}

// Calls fn(id) for each numeric entry of the open directory; 0 or the errno of a failed read.
template <typename Fn>
int forEachTaskId(int dirfd, Fn&& fn) {
  alignas(8) char buf[kDentsBuf];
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
      if (parseTaskId(d->d_name, &id)) fn(id);
    }
  }
}

// Holds an isolated CPU and a CPU outside the isolated set: the daemon would move it.
bool straddles(const cpuSet& mask, const cpuSet& isolated) {
  bool in = false, out = false;
  for (size_t i = 0; i < std::size(mask.words); i++) {
    in = in || (mask.words[i] & isolated.words[i]) != 0;
    out = out || (mask.words[i] & ~isolated.words[i]) != 0;
  }
  return in && out;
}

// The stat line of the task at path, or an empty view when it cannot be read.
std::string_view readStat(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n;
  while ((n = ::read(fd, buf, size)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
}

struct scan {
  AffinityOps& ops;
  std::string_view root;
  const cpuSet& isolated;

  // Every leak among the threads of one process, appended to out.
  void process(pid_t pid, std::vector<Leak>& out) const {
    char path[kPathMax];
    size_t len = appendText(path, 0, root);
    len = appendText(path, len, "/");
    len = appendNum(path, len, static_cast<uint32_t>(pid));
    len = appendText(path, len, "/task");
    path[len] = '\0';
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A process that has exited meanwhile has nothing left to leak.
    if (fd < 0) return;
    path[len++] = '/';
    forEachTaskId(fd, [&](pid_t tid) {
      cpuSet mask;
      if (ops.Get(tid, &mask) != 0 || !straddles(mask, isolated)) return;
      size_t end = appendNum(path, len, static_cast<uint32_t>(tid));
      end = appendText(path, end, "/stat");
      path[end] = '\0';
      char line[kStatMax];
      std::optional<TaskStat> st = parseTaskStat(readStat(path, line, sizeof line));
      if (!st || (st->flags & (kNoSetAffinityFlag | kKernelThreadFlag)) != 0) return;
      Leak leak{.pid = pid, .tid = tid, .comm = std::string(st->comm)};
      for (uint32_t c = 0; c < plugins::cpuiso::kMaxCpus; c++) {
        if (mask.Has(c) && isolated.Has(c)) leak.cpus.push_back(c);
      }
      out.push_back(std::move(leak));
    });
    ::close(fd);
  }

  void worker(const std::vector<pid_t>& pids, std::atomic<size_t>& next,
              std::vector<Leak>& out) const {
    for (;;) {
      size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
      if (begin >= pids.size()) return;
      size_t end = std::min(begin + kBatch, pids.size());
      for (size_t i = begin; i < end; i++) process(pids[i], out);
    }
  }
};

}  // namespace

std::optional<TaskStat> parseTaskStat(std::string_view line) {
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
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return TaskStat{.comm = line.substr(open + 1, close - open - 1), .flags = v};
    }
    field++;
    i = end;
  }
  return std::nullopt;
}

int ReadOnlyAffinity::Get(pid_t tid, cpuSet* out) {
  *out = cpuSet{};
  if (::syscall(SYS_sched_getaffinity, tid, sizeof out->words, out->words) < 0) return errno;
  return 0;
}

int ReadOnlyAffinity::Set(pid_t, const cpuSet&) { return EPERM; }

int DefaultWorkers() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp(online, 1L, 8L));
}

Result<std::vector<Leak>> FindLeaks(AffinityOps& ops, std::string_view procRoot,
                                    const cpuSet& isolated, pid_t self, int workers) {
  const std::string root(procRoot);
  if (root.size() > kMaxRootLen) return PathError("open", root, ENAMETOOLONG);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", root, errno);
  std::vector<pid_t> pids;
  pids.reserve(1024);
  int rerr = forEachTaskId(fd, [&](pid_t pid) {
    if (pid != self) pids.push_back(pid);
  });
  ::close(fd);
  if (rerr != 0) return PathError("readdirent", root, rerr);

  const scan s{ops, procRoot, isolated};
  size_t helpers = std::min<size_t>(static_cast<size_t>(std::max(workers, 1)) - 1,
                                    (pids.size() + kBatch - 1) / kBatch);
  std::atomic<size_t> next{0};
  std::vector<std::vector<Leak>> found(helpers + 1);
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t i = 0; i < helpers; i++) {
    try {
      threads.emplace_back([&, i] { s.worker(pids, next, found[i + 1]); });
    } catch (const std::system_error&) {
      break;  // fewer threads; this one still scans what is left
    }
  }
  s.worker(pids, next, found[0]);
  for (std::thread& t : threads) t.join();

  std::vector<Leak> all;
  for (auto& f : found) std::move(f.begin(), f.end(), std::back_inserter(all));
  std::sort(all.begin(), all.end(), [](const Leak& a, const Leak& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.tid < b.tid;
  });
  return all;
}

}  // namespace tarvi::leakcheck
