#include "enforce/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cpus/task_flags.h"
#include "enforce/own_masks.h"
#include "utils/sys_error.h"
#include "utils/log.h"
#include "utils/task_dir.h"

namespace tarvi::enforce {

const Error kErrOpenProc("cannot open /proc");
const Error kErrReadProc("cannot read /proc");

namespace {

// One stat line; the flags word sits well inside even for 64-byte command names.
constexpr size_t kStatMax = 2048;

// Reads the stat line into buf; returns its length, or -1. The kernel hands over the whole
// line in one read, so reading stops at its line break rather than asking again for EOF.
ssize_t readStat(int fd, char* buf, size_t size) {
  size_t len = 0;
  while (len < size) {
    ssize_t n = ::read(fd, buf + len, size - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (buf[len - 1] == '\n') break;
  }
  return static_cast<ssize_t>(len);
}

// A task that exits while a pass reaches it is normal, not a fault.
bool vanished(int err) { return err == ENOENT || err == ESRCH; }

// Logs at error level, or at debug level when err only says that the task has gone.
template <typename... Args>
void logTaskFailure(int err, const char* fmt, Args... args) {
  if (vanished(err)) {
    log::Debugf(fmt, args...);
  } else {
    log::Errorf(fmt, args...);
  }
}

// A task's mask as read before its stat file was opened, and when it was read.
struct readMask {
  cpuSet mask;
  uint64_t atNs = 0;
};

// The read of the flags, the read of the mask (unless `known` brings it) and the write. Nothing
// here waits on anything a task can hold: the stat file is only read, and the walk lock keeps
// every other change of ours away between the read of the mask and the write.
bool updateOpened(AffinityOps& ops, const cpuSet& mask, pid_t pid, pid_t tid, int fd,
                  Direction dir, OwnMasks* memory, const readMask* known) {
  char line[kStatMax];
  ssize_t n = readStat(fd, line, sizeof line);
  if (n <= 0) return false;
  std::optional<uint64_t> flags =
      cpus::parseTaskFlags(std::string_view(line, static_cast<size_t>(n)));
  // Per-CPU kernel threads carry this flag; the kernel would refuse the write anyway.
  if (!flags || (*flags & cpus::kNoSetAffinityFlag) != 0) return false;
  pid_t target = tid > 0 ? tid : pid;
  // The start time tells the task from a later one that reuses its id.
  std::optional<uint64_t> start;
  if (memory != nullptr) start = ParseTaskStart(std::string_view(line, static_cast<size_t>(n)));
  cpuSet current;
  uint64_t readAt = 0;
  if (known != nullptr) {
    current = known->mask;
    readAt = known->atNs;
  } else {
    if (memory != nullptr) readAt = MonotonicNs();
    // A task that exits between the open and here simply drops out of the pass.
    if (ops.Get(target, &current) != 0) return false;
  }
  std::optional<cpuSet> next = start && dir == Direction::GiveBack
                                   ? memory->GiveBackMask(target, *start, current, mask)
                                   : processAffinity(dir, mask, current);
  if (!next) return false;
  if (int err = ops.Set(target, *next); err != 0) {
    logTaskFailure(err, "pid:%d tid:%d setaffinity fails:%s", pid, tid, ErrnoText(err).c_str());
    return true;
  }
  if (!start) return true;
  // The kernel keeps only the CPUs that exist and the task's cpuset allows: what it applied is
  // what the task's mask reads while nobody else sets it, and so what counts as ours. A mask
  // within the one just read is applied as it is; one that adds CPUs is read back, unless no
  // CPU stays held after this give-back and the memory is about to forget the task anyway.
  cpuSet applied = *next;
  if (!cpus::Without(*next, current).Empty() && memory->HeldBeyond(mask) &&
      ops.Get(target, &applied) != 0) {
    applied = *next;
  }
  if (dir == Direction::Remove) {
    memory->Narrowed(target, *start, current, applied, readAt);
  } else {
    memory->GaveBack(target, *start, applied);
  }
  return true;
}

}  // namespace

std::optional<cpuSet> processAffinity(Direction dir, const cpuSet& mask, const cpuSet& current) {
  const cpuSet next =
      dir == Direction::Remove ? cpus::Without(current, mask) : cpus::Union(current, mask);
  // An empty result means the task lives only on the CPUs being removed: the isolated
  // container's own tasks are kept on their CPUs by exactly this rule.
  if (next.Empty() || next == current) return std::nullopt;
  return next;
}

namespace {

bool updateByPath(AffinityOps& ops, const cpuSet& mask, pid_t pid, pid_t tid,
                  const char* statPath, Direction dir, OwnMasks* memory, const readMask* known) {
  int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    logTaskFailure(err, "stat file open fails %s", PathError("open", statPath, err).Message().c_str());
    return false;
  }
  bool changed = updateOpened(ops, mask, pid, tid, fd, dir, memory, known);
  ::close(fd);
  return changed;
}

}  // namespace

bool processPidAffinity(AffinityOps& ops, const cpuSet& mask, pid_t pid, pid_t tid,
                        const char* statPath, Direction dir, OwnMasks* memory) {
  return updateByPath(ops, mask, pid, tid, statPath, dir, memory, nullptr);
}

bool updateTask(AffinityOps& ops, const cpuSet& mask, pid_t pid, pid_t tid, const char* statPath,
                Direction dir, OwnMasks* memory) {
  // Most tasks already have the right mask; one query settles them without touching their stat
  // file, and the others are written from that same read: our other writers wait for the walk
  // lock, and a task that sets its own mask in between could as well do so after our write.
  readMask read;
  if (memory != nullptr) read.atNs = MonotonicNs();
  if (ops.Get(tid > 0 ? tid : pid, &read.mask) != 0) return false;
  if (!processAffinity(dir, mask, read.mask)) return false;
  // A task the give-back's last pass left as it is (a pin of its own) is not opened again.
  if (memory != nullptr && dir == Direction::GiveBack &&
      memory->Kept(tid > 0 ? tid : pid) == read.mask) {
    return false;
  }
  return updateByPath(ops, mask, pid, tid, statPath, dir, memory, &read);
}

namespace {

// Calls fn(tid) for every thread in taskDir but the main thread (pid); the failure to open or
// read the directory is logged and returned.
template <typename Fn>
ThreadsResult forEachThread(pid_t pid, const char* taskDir, Fn&& fn) {
  ThreadsResult r;
  int fd = -1;
  if (strlen(taskDir) > kMaxProcRootLen) {
    errno = ENAMETOOLONG;
  } else {
    fd = ::open(taskDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    int err = errno;
    r.err = PathError("open", taskDir, err);
    r.vanished = vanished(err);
    logTaskFailure(err, "pid %d tid dir open fail:%s", pid, r.err.Message().c_str());
    return r;
  }
  int rerr = ForEachTaskId(fd, [&](pid_t tid) {
    // The main thread is handled through the process's own stat file.
    if (tid != pid) fn(tid);
  });
  ::close(fd);
  if (rerr != 0) {
    r.err = PathError("readdirent", taskDir, rerr);
    r.vanished = vanished(rerr);
    logTaskFailure(rerr, "pid %d read tid dir names fail:%s", pid, r.err.Message().c_str());
  }
  return r;
}

void logThreadsFailure(pid_t pid, const ThreadsResult& t) {
  if (t.err && t.vanished) {
    log::Debugf("iterate threads for %d failed:%s", pid, t.err.Message().c_str());
  } else if (t.err) {
    log::Errorf("iterate threads for %d failed:%s", pid, t.err.Message().c_str());
  }
}

}  // namespace

ThreadsResult iterateAllThreads(AffinityOps& ops, pid_t pid, const char* taskDir,
                                const cpuSet& mask, Direction dir, OwnMasks* memory) {
  TaskPath path(strlen(taskDir) > kMaxProcRootLen ? std::string_view() : taskDir);
  path.Add("/");
  size_t base = path.Keep();
  int changed = 0;
  ThreadsResult r = forEachThread(pid, taskDir, [&](pid_t tid) {
    path.Trim(base);
    path.AddNum(static_cast<uint32_t>(tid)).Add("/stat");
    if (updateTask(ops, mask, pid, tid, path.c_str(), dir, memory)) changed++;
  });
  r.changed = changed;
  return r;
}

namespace {

// Handles every thread of one process; true when a write was attempted on any of them.
// `path` holds "<proc>/" on entry and is left trimmed back to it.
bool walkProcess(AffinityOps& ops, const cpuSet& mask, Direction dir, OwnMasks* memory,
                 pid_t pid, TaskPath& path) {
  size_t base = path.Keep();
  path.AddNum(static_cast<uint32_t>(pid));
  size_t pidEnd = path.Keep();
  path.Add("/stat");
  bool changed = updateTask(ops, mask, pid, 0, path.c_str(), dir, memory);
  path.Trim(pidEnd);
  path.Add("/task");
  ThreadsResult t = iterateAllThreads(ops, pid, path.c_str(), mask, dir, memory);
  path.Trim(base);
  logThreadsFailure(pid, t);
  return changed || t.changed > 0;
}

// One task of a pass over /proc: the process by its index in the pass's list, and the thread,
// 0 for the main thread.
struct ListedThread {
  uint32_t process;
  pid_t tid;
};

}  // namespace

PassResult iterateAllProcesses(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask,
                               Direction dir, int workers, OwnMasks* memory, Own own,
                               Split split) {
  if (procRoot.size() > kMaxProcRootLen) return {0, kErrOpenProc};
  TaskPath root(procRoot);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {0, kErrOpenProc};
  // All names are read before any task is visited, as one snapshot of the process list.
  std::vector<pid_t> pids;
  pids.reserve(1024);
  // Our own process is handled on this thread, apart from the others: last when removing, so
  // that the walk's workers do not lose CPUs in the middle of the pass, and first when giving
  // back, so that the workers start with the CPUs given back.
  const pid_t self = ::getpid();
  bool selfListed = false;
  int rerr = ForEachTaskId(fd, [&](pid_t pid) {
    if (pid == self) {
      selfListed = true;
    } else {
      pids.push_back(pid);
    }
  });
  ::close(fd);
  if (rerr != 0) return {0, kErrReadProc};

  PassResult r;
  auto walkSelf = [&] {
    if (!selfListed || own == Own::Apart) return;
    TaskPath path(procRoot);
    path.Add("/");
    if (walkProcess(ops, mask, dir, memory, self, path)) r.changed++;
  };
  if (dir == Direction::GiveBack) walkSelf();

  if (split == Split::ByProcess) {
    std::vector<int> counts(WalkThreads(pids.size(), workers), 0);
    ForEachInParallel(pids, workers, [&](size_t worker, const pid_t& pid) {
      TaskPath path(procRoot);
      path.Add("/");
      if (walkProcess(ops, mask, dir, memory, pid, path)) counts[worker]++;
    });
    for (int c : counts) r.changed += c;
    if (dir == Direction::Remove) walkSelf();
    return r;
  }
  // The threads are listed first and then split, so that each worker gets a like share of
  // tasks however unevenly they are spread over the processes.
  std::vector<std::vector<ListedThread>> listed(WalkThreads(pids.size(), workers));
  ForEachInParallel(pids, workers, [&](size_t worker, const pid_t& pid) {
    const uint32_t process = static_cast<uint32_t>(&pid - pids.data());
    std::vector<ListedThread>& out = listed[worker];
    out.push_back({process, 0});
    TaskPath path(procRoot);
    path.Add("/").AddNum(static_cast<uint32_t>(pid)).Add("/task");
    logThreadsFailure(pid, forEachThread(pid, path.c_str(), [&](pid_t tid) {
                        out.push_back({process, tid});
                      }));
  });
  std::vector<ListedThread> threads = std::move(listed[0]);
  for (size_t w = 1; w < listed.size(); w++) {
    threads.insert(threads.end(), listed[w].begin(), listed[w].end());
  }
  std::unique_ptr<std::atomic<bool>[]> changed(new std::atomic<bool>[pids.size()]());
  ForEachInParallel(threads, workers, [&](size_t, const ListedThread& t) {
    const pid_t pid = pids[t.process];
    TaskPath path(procRoot);
    path.Add("/").AddNum(static_cast<uint32_t>(pid));
    if (t.tid != 0) path.Add("/task/").AddNum(static_cast<uint32_t>(t.tid));
    path.Add("/stat");
    if (updateTask(ops, mask, pid, t.tid, path.c_str(), dir, memory)) {
      changed[t.process].store(true, std::memory_order_relaxed);
    }
  });
  for (size_t i = 0; i < pids.size(); i++) {
    if (changed[i].load(std::memory_order_relaxed)) r.changed++;
  }
  if (dir == Direction::Remove) walkSelf();
  return r;
}

bool updateOwnThreads(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask,
                      Direction dir, OwnMasks* memory) {
  if (procRoot.size() > kMaxProcRootLen) return false;
  const pid_t self = ::getpid();
  TaskPath path(procRoot);
  path.Add("/");
  size_t base = path.Keep();
  // As in a pass: a tree without our process (another namespace's) has nothing of ours.
  if (::access(path.AddNum(static_cast<uint32_t>(self)).c_str(), F_OK) != 0) return false;
  path.Trim(base);
  return walkProcess(ops, mask, dir, memory, self, path);
}

bool updateListedTask(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask,
                      kernel::TaskId t, Direction dir, OwnMasks* memory) {
  if (procRoot.size() > kMaxProcRootLen) return false;
  if (memory != nullptr && dir == Direction::GiveBack) {
    std::optional<cpuSet> kept = memory->Kept(t.tid);
    cpuSet current;
    if (kept && (ops.Get(t.tid, &current) != 0 || current == *kept)) return false;
  }
  TaskPath path(procRoot);
  path.Add("/").AddNum(static_cast<uint32_t>(t.pid));
  if (t.tid != t.pid) path.Add("/task/").AddNum(static_cast<uint32_t>(t.tid));
  path.Add("/stat");
  return processPidAffinity(ops, mask, t.pid, t.tid == t.pid ? 0 : t.tid, path.c_str(), dir,
                            memory);
}

PassResult visitListedTasks(AffinityOps& ops, std::string_view procRoot,
                            const std::vector<kernel::TaskId>& tasks, const cpuSet& mask,
                            Direction dir, int workers, OwnMasks* memory, Own own) {
  if (procRoot.size() > kMaxProcRootLen) return {0, kErrOpenProc};
  auto visit = [&](const kernel::TaskId& t) {
    return updateListedTask(ops, procRoot, mask, t, dir, memory);
  };
  // The daemon's own threads are kept apart for the same reason as in the walk over /proc.
  const pid_t self = ::getpid();
  std::vector<kernel::TaskId> others, mine;
  others.reserve(tasks.size());
  for (const kernel::TaskId& t : tasks) (t.pid == self ? mine : others).push_back(t);

  PassResult r;
  auto visitOwn = [&] {
    if (own == Own::Apart) return;
    for (const kernel::TaskId& t : mine) r.changed += visit(t) ? 1 : 0;
  };
  if (dir == Direction::GiveBack) visitOwn();
  std::vector<int> counts(WalkThreads(others.size(), workers), 0);
  ForEachInParallel(others, workers, [&](size_t worker, const kernel::TaskId& t) {
    if (visit(t)) counts[worker]++;
  });
  for (int c : counts) r.changed += c;
  if (dir == Direction::Remove) visitOwn();
  return r;
}

Error ProcessMask(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask, Direction dir,
                  int workers) {
  if (dir == Direction::GiveBack) {
    for (int pass = 0; pass < kMaxPasses; pass++) {
      PassResult r = iterateAllProcesses(ops, procRoot, mask, dir, workers);
      if (r.err) return r.err;
      if (r.changed == 0) break;
    }
    return {};
  }
  Error err;
  {
    PassCpus passCpus(ops, mask);
    for (int pass = 0; pass < kMaxPasses; pass++) {
      PassResult r = iterateAllProcesses(ops, procRoot, mask, dir, workers, nullptr, Own::Apart);
      if (r.err) {
        err = r.err;
        break;
      }
      if (r.changed == 0) break;
    }
  }
  (void)updateOwnThreads(ops, procRoot, mask, dir);
  return err;
}

Error ProcessCpus(AffinityOps& ops, std::string_view procRoot, const std::vector<uint32_t>& cpus,
                  Direction dir, int workers) {
  return ProcessMask(ops, procRoot, cpus::MaskFromList(cpus), dir, workers);
}

}  // namespace tarvi::enforce
