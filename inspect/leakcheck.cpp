#include "inspect/leakcheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cpus/task_flags.h"
#include "utils/sys_error.h"
#include "utils/task_dir.h"

namespace tarvi::inspect {
namespace {

constexpr size_t kStatMax = 2048;
// How many of the masks kept last a new mask is compared with.
constexpr size_t kMaskWindow = 8;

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

// "sched_getaffinity of tid N: <cause>", saying what EINVAL means here.
Error readError(pid_t tid, int e) {
  const std::string cause = ErrnoText(e);
  if (e != EINVAL) return Error::Format("sched_getaffinity of tid %d: %s", tid, cause.c_str());
  return Error::Format("sched_getaffinity of tid %d: %s; the kernel's cpu masks are wider than %u "
                       "cpus",
                       tid, cause.c_str(), cpus::kMaxCpus);
}

// Adds the mask of every thread of one process to out. A mask the kernel will not hand over
// for another reason than the task's end goes to *err (the first one): a check that passed
// over such tasks would call a host clean that it cannot read.
void readProcess(AffinityOps& ops, std::string_view root, pid_t pid, TaskMasks& out, Error* err) {
  TaskPath path(root);
  path.Add("/").AddNum(static_cast<uint32_t>(pid)).Add("/task");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A process that has exited meanwhile has nothing left to leak.
  if (fd < 0) return;
  ForEachTaskId(fd, [&](pid_t tid) {
    cpuSet mask;
    if (int e = ops.Get(tid, &mask); e != 0) {
      if (e != ESRCH && e != ENOENT && !*err) *err = readError(tid, e);
      return;
    }
    // Threads of a process, and processes after one another, mostly share their mask: a look
    // at the last few masks kept finds it. A mask kept twice costs only its room.
    const size_t n = out.masks.size();
    size_t i = n;
    for (size_t k = n; k > 0 && k + kMaskWindow > n; k--) {
      if (memcmp(out.masks[k - 1].words, mask.words, sizeof mask.words) == 0) {
        i = k - 1;
        break;
      }
    }
    if (i == n) out.masks.push_back(mask);
    out.tasks.push_back({.pid = pid, .tid = tid, .mask = static_cast<uint32_t>(i)});
  });
  ::close(fd);
}

// The leak that task t is, if any: read afresh, its mask still straddles and its flags let the
// daemon move it.
std::optional<Leak> leakOf(AffinityOps& ops, std::string_view root, const TaskMask& t,
                           const cpuSet& isolated) {
  TaskPath path(root);
  path.Add("/").AddNum(static_cast<uint32_t>(t.pid)).Add("/task/");
  path.AddNum(static_cast<uint32_t>(t.tid)).Add("/stat");
  char line[kStatMax];
  std::optional<TaskStat> st = ParseTaskStat(readStat(path.c_str(), line, sizeof line));
  if (!st || (st->flags & (cpus::kNoSetAffinityFlag | cpus::kKernelThreadFlag)) != 0) {
    return std::nullopt;
  }
  cpuSet mask;
  if (ops.Get(t.tid, &mask) != 0 || !cpus::Straddles(mask, isolated)) return std::nullopt;
  Leak leak{.pid = t.pid, .tid = t.tid, .comm = std::string(st->comm)};
  for (uint32_t c = 0; c < cpus::kMaxCpus; c++) {
    if (mask.Has(c) && isolated.Has(c)) leak.cpus.push_back(c);
  }
  return leak;
}

}  // namespace

Result<TaskMasks> ReadMasks(AffinityOps& ops, std::string_view procRoot, pid_t self,
                            int workers) {
  const std::string root(procRoot);
  if (root.size() > kMaxProcRootLen) return PathError("open", root, ENAMETOOLONG);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", root, errno);
  std::vector<pid_t> pids;
  pids.reserve(1024);
  int rerr = ForEachTaskId(fd, [&](pid_t pid) {
    if (pid != self) pids.push_back(pid);
  });
  ::close(fd);
  if (rerr != 0) return PathError("readdirent", root, rerr);

  std::vector<TaskMasks> read(WalkThreads(pids.size(), workers));
  std::vector<Error> errs(read.size());
  for (auto& r : read) r.tasks.reserve(pids.size() * 16 / read.size());
  ForEachInParallel(pids, workers, [&](size_t worker, pid_t pid) {
    readProcess(ops, procRoot, pid, read[worker], &errs[worker]);
  });
  for (const Error& e : errs) {
    if (e) return e;
  }
  for (size_t i = 1; i < read.size(); i++) {
    const uint32_t base = static_cast<uint32_t>(read[0].masks.size());
    read[0].masks.insert(read[0].masks.end(), read[i].masks.begin(), read[i].masks.end());
    for (TaskMask t : read[i].tasks) {
      t.mask += base;
      read[0].tasks.push_back(t);
    }
  }
  return std::move(read[0]);
}

std::vector<Leak> FindLeaks(AffinityOps& ops, std::string_view procRoot,
                            const TaskMasks& read, const cpuSet& isolated) {
  std::vector<bool> suspect;
  for (const cpuSet& m : read.masks) suspect.push_back(cpus::Straddles(m, isolated));
  std::vector<Leak> leaks;
  for (const TaskMask& t : read.tasks) {
    if (!suspect[t.mask]) continue;
    if (std::optional<Leak> l = leakOf(ops, procRoot, t, isolated)) leaks.push_back(*l);
  }
  std::sort(leaks.begin(), leaks.end(), [](const Leak& a, const Leak& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.tid < b.tid;
  });
  return leaks;
}

Result<std::vector<Leak>> FindLeaks(AffinityOps& ops, std::string_view procRoot,
                                    const cpuSet& isolated, pid_t self, int workers) {
  Result<TaskMasks> tasks = ReadMasks(ops, procRoot, self, workers);
  if (!tasks.Ok()) return tasks.Err();
  return FindLeaks(ops, procRoot, tasks.Value(), isolated);
}

}  // namespace tarvi::inspect
