#include "kernel/bpf_tasks.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kernel/bpf/isolation/isolation.h"
#include "kernel/bpf/isolation/isolation.skel.h"
#include "kernel/bpf_loader.h"
#include "kernel/plan.h"
#include "kernel/probe.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/sys_error.h"

namespace tarvi::kernel {
namespace {

static_assert(TARVI_START_UNKNOWN == kStartUnknown, "one marker for a start the daemon reads");

// Reports read in one batch: a storm of them cannot keep the events thread in one.
constexpr size_t kBatchRecords = 1024;
// How long the events thread waits for a record reserved but not yet committed.
constexpr long kUncommittedPauseNs = 1'000'000;
// How often a lesser escape hook tries the best one again.
constexpr uint64_t kBetterHookRetryNs = 60'000'000'000;

template <typename T>
T loadRelaxed(const T& v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

struct skelDeleter {
  void operator()(isolation_bpf* s) const { isolation_bpf__destroy(s); }
};
using skelPtr = std::unique_ptr<isolation_bpf, skelDeleter>;

// Opens the object with only the programs `f` runs and loads it.
Result<skelPtr> loadWith(const Features& f, uint32_t maskWords, const Roots& roots) {
  skelPtr skel(isolation_bpf__open());
  if (skel == nullptr) return BpfError("open the BPF object", errno);
  skel->rodata->mask_words = maskWords;
  skel->rodata->use_task_from_vpid = f.events == Events::InKernel;
  bool containers = f.containers != ContainerListing::Off;
  const bool events = f.events != Events::Off;
  const std::pair<bpf_program*, bool> progs[] = {
      // The hooks below the chosen one are kept loaded beside it: each takes over when the one
      // above cannot be attached.
      {skel->progs.on_setaffinity_return, events && f.hook == EventHook::Trampoline},
      {skel->progs.on_setaffinity_exit,
       events && f.hook != EventHook::EverySyscallExit && f.hookWhy.empty()},
      {skel->progs.on_sys_exit, events},
      {skel->progs.list_container_tasks, f.containers == ContainerListing::CgroupIter},
      {skel->progs.list_container_threads, f.containers == ContainerListing::TaskIter},
      {skel->progs.on_cgroup_mkdir, containers},
      {skel->progs.on_cgroup_rmdir, containers},
      {skel->progs.on_cgroup_rename, containers},
  };
  for (const auto& [prog, on] : progs) bpf_program__set_autoload(prog, on);
  if (Error err = LoadSkeleton(skel->skeleton, "BPF", roots); err) return err;
  return skel;
}

class BpfTaskSource final : public TaskSource {
 public:
  BpfTaskSource() = default;
  ~BpfTaskSource() override;
  BpfTaskSource(const BpfTaskSource&) = delete;
  BpfTaskSource& operator=(const BpfTaskSource&) = delete;

  Error Open(const Roots& roots, const Pieces& without);
  const Features& Running() const { return features; }

  Result<std::vector<TaskId>> HostTasks(const cpus::cpuSet& cpus, Listing listing) override;
  bool ListsContainers() override { return features.containers != ContainerListing::Off; }
  Result<std::vector<TaskId>> ContainerTasks(const std::vector<std::string>& dirs,
                                             const cpus::cpuSet& cpus) override;
  uint64_t CgroupChanges() override { return loadRelaxed(skel->bss->cgroup_changes); }
  void WatchCpus(const cpus::cpuSet& cpus) override;
  void RunEvents(const EscapeHandlers& on) override;
  void StopEvents() override;
  void HoldBack(const std::vector<TaskId>& tasks, uint64_t untilNs) override;
  void PassPending(bool pending) override;
  HeldReports TakeHeld() override;
  Choices TakeChoices() override;
  void Tend() override;

 private:
  // A cgroup hierarchy the container step walks: its root directory and the iterator on it.
  struct hierarchy {
    int fd = -1;
    bpf_link* link = nullptr;
  };

  Error attachEvents();
  Result<bpf_link*> attachEscapes();  // caller holds watchMu
  Error attachCgroupEvents();
  void setPass(const cpus::cpuSet& cpus, uint32_t mode);  // caller holds passMu
  Result<std::vector<TaskId>> readIter(bpf_link* link);
  Error watchContainers(const std::vector<std::string>& dirs);  // caller holds passMu
  Result<hierarchy> openHierarchy(const std::string& dir, dev_t dev);
  static int onRecord(void* ctx, void* data, size_t size);

  skelPtr skel;
  Features features;
  bpf_link* taskIter = nullptr;
  bpf_link* containerThreadsIter = nullptr;  // the container step without the cgroup iterator
  std::vector<bpf_link*> eventLinks;  // the cgroup events
  ring_buffer* ring = nullptr;
  int stopFd = -1;

  // The escape program runs only while CPUs are watched: a host that isolates nothing pays for
  // no system call.
  std::mutex watchMu;
  bpf_link* escapeLink = nullptr;
  bool watching = false;
  std::string attachFault;  // the last failure to attach, said once
  // The hook the kernel loaded, tried first at every attach: a failure to attach it may pass.
  EventHook bestHook = EventHook::EverySyscallExit;
  std::string bestHookWhy;
  uint64_t betterTriedNs = 0;  // when Tend last tried the best hook

  // The held_back map's entries: until when, the count as last read, and what was read but not
  // yet taken.
  struct hold {
    uint64_t untilNs = 0;
    uint64_t seen = 0;
  };
  // Adds what the kernel held back of `tid` since `h` was last read to heldNotTaken.
  void countHeldNoLock(int fd, pid_t tid, hold& h);  // caller holds heldMu
  std::mutex heldMu;  // guards the three below
  std::map<pid_t, hold> held;
  HeldReports heldNotTaken;
  uint64_t unnamedSeen = 0;

  std::mutex passMu;  // one pass at a time owns pass_mask and pass_mode
  std::vector<std::string> watchedDirs;
  std::set<uint64_t> watchedIds;
  std::map<dev_t, hierarchy> hierarchies;

  // The batch being read, by the events thread alone.
  std::vector<TaskId> batch;
  std::unordered_set<pid_t> inBatch;  // the ids in batch
  size_t batchRecords = 0;
  uint64_t unnamed = 0;  // unnamed escapes in the batch

  std::mutex choicesMu;  // guards choicesLostSeen
  uint64_t choicesLostSeen = 0;
};

BpfTaskSource::~BpfTaskSource() {
  if (ring != nullptr) ring_buffer__free(ring);
  if (escapeLink != nullptr) bpf_link__destroy(escapeLink);
  for (bpf_link* l : eventLinks) bpf_link__destroy(l);
  for (auto& [dev, h] : hierarchies) {
    bpf_link__destroy(h.link);
    ::close(h.fd);
  }
  if (containerThreadsIter != nullptr) bpf_link__destroy(containerThreadsIter);
  if (taskIter != nullptr) bpf_link__destroy(taskIter);
  if (stopFd >= 0) ::close(stopFd);
}

Error BpfTaskSource::Open(const Roots& roots, const Pieces& without) {
  RouteLibbpfLog();
  if (Error err = CheckKernelBtf(roots); err) return err;
  Result<Pieces> has = ProbePieces(roots);
  if (!has.Ok()) return has.Err();
  Result<Features> planned = Plan(has.Value(), without);
  if (!planned.Ok()) return planned.Err();
  // Words past the possible CPUs are always empty; reading them costs every listed task.
  Result<int> possible = PossibleCpus();
  if (!possible.Ok()) return possible.Err();
  uint32_t words =
      std::min<uint32_t>(cpus::kMaskWords, (static_cast<uint32_t>(possible.Value()) + 63) / 64);
  // Each try drops the object before it, so one object at most is loaded at a time.
  Result<Features> loaded = LoadFeatures(planned.Value(), [this, words, &roots](const Features& f) {
    skel.reset();
    Result<skelPtr> r = loadWith(f, words, roots);
    if (!r.Ok()) return r.Err();
    skel = r.TakeValue();
    return Error();
  });
  if (!loaded.Ok()) return loaded.Err();
  features = loaded.Value();
  bestHook = features.hook;
  bestHookWhy = features.hookWhy;
  // Our own writes are no task's choice.
  skel->bss->daemon_tgid = ::getpid();
  taskIter = bpf_program__attach_iter(skel->progs.list_tasks, nullptr);
  if (taskIter == nullptr) return BpfError("attach the task iterator", errno);
  // The first run learns which PID namespace the daemon sees; every other program needs it.
  {
    std::lock_guard<std::mutex> g(passMu);
    Result<std::vector<TaskId>> probe = readIter(taskIter);
    if (!probe.Ok()) return probe.Err();
  }
  if (loadRelaxed(skel->data->daemon_level) < 0) {
    return Error("the task iterator could not tell the daemon's PID namespace");
  }
  stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return BpfError("eventfd", errno);
  if (features.events != Events::Off) {
    if (Error err = attachEvents(); err) {
      features.events = Events::Off;
      features.eventsWhy = err.Message();
    }
  }
  if (features.containers != ContainerListing::Off) {
    if (Error err = attachCgroupEvents(); err) {
      features.containers = ContainerListing::Off;
      features.containersWhy = err.Message();
    }
  }
  return {};
}

Error BpfTaskSource::attachEvents() {
  ring = ring_buffer__new(bpf_map__fd(skel->maps.escapes), onRecord, this, nullptr);
  if (ring == nullptr) return BpfError("open the escapes ring buffer", errno);
  // Attached once now, so that the start says which hook runs and what the kernel refused;
  // from then on only while CPUs are watched.
  std::lock_guard<std::mutex> g(watchMu);
  Result<bpf_link*> l = attachEscapes();
  if (!l.Ok()) return l.Err();
  escapeLink = l.Value();
  if (!watching) {
    bpf_link__destroy(escapeLink);
    escapeLink = nullptr;
  }
  return {};
}

// Attaches the escape program of the best hook the kernel takes, stepping `features` down past
// each it refuses; the link.
Result<bpf_link*> BpfTaskSource::attachEscapes() {
  features.hook = bestHook;
  features.hookWhy = bestHookWhy;
  if (features.hook == EventHook::Trampoline) {
    if (bpf_link* l = bpf_program__attach(skel->progs.on_setaffinity_return); l != nullptr) {
      return l;
    }
    features.trampolineWhy = BpfError("attach fexit on __sched_setaffinity", errno).Message();
    features.hook =
        features.hookWhy.empty() ? EventHook::SetaffinityExit : EventHook::EverySyscallExit;
  }
  if (features.hook == EventHook::SetaffinityExit) {
    if (bpf_link* l = bpf_program__attach(skel->progs.on_setaffinity_exit); l != nullptr) {
      return l;
    }
    features.hook = EventHook::EverySyscallExit;
    features.hookWhy = BpfError("attach the sched_setaffinity exit event", errno).Message();
  }
  bpf_link* l = bpf_program__attach(skel->progs.on_sys_exit);
  if (l == nullptr) return BpfError("attach the sys_exit tracepoint", errno);
  return l;
}

Error BpfTaskSource::attachCgroupEvents() {
  const std::pair<bpf_program*, const char*> progs[] = {
      {skel->progs.on_cgroup_mkdir, "attach the cgroup_mkdir tracepoint"},
      {skel->progs.on_cgroup_rmdir, "attach the cgroup_rmdir tracepoint"},
      {skel->progs.on_cgroup_rename, "attach the cgroup_rename tracepoint"},
  };
  for (const auto& [prog, what] : progs) {
    bpf_link* l = bpf_program__attach(prog);
    if (l == nullptr) return BpfError(what, errno);
    eventLinks.push_back(l);
  }
  if (features.containers == ContainerListing::TaskIter) {
    containerThreadsIter = bpf_program__attach_iter(skel->progs.list_container_threads, nullptr);
    if (containerThreadsIter == nullptr) {
      return BpfError("attach the container threads iterator", errno);
    }
  }
  return {};
}

void BpfTaskSource::setPass(const cpus::cpuSet& cpus, uint32_t mode) {
  for (size_t i = 0; i < cpus::kMaskWords; i++) skel->bss->pass_mask[i] = cpus.words[i];
  skel->bss->pass_mode = mode;
}

Result<std::vector<TaskId>> BpfTaskSource::readIter(bpf_link* link) {
  int fd = bpf_iter_create(bpf_link__fd(link));
  if (fd < 0) return BpfError("start a BPF iterator", errno);
  std::vector<TaskId> out;
  // Whole records only: the buffer is a multiple of the record size.
  tarvi_task buf[2048];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(buf) + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return BpfError("read a BPF iterator", err);
    }
    have += static_cast<size_t>(n);
    size_t whole = have / sizeof(tarvi_task);
    if (n == 0 || have == sizeof buf) {
      for (size_t i = 0; i < whole; i++) out.push_back({.pid = buf[i].pid, .tid = buf[i].tid});
      have -= whole * sizeof(tarvi_task);
      std::memmove(buf, reinterpret_cast<char*>(buf) + whole * sizeof(tarvi_task), have);
    }
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

Result<std::vector<TaskId>> BpfTaskSource::HostTasks(const cpus::cpuSet& cpus, Listing listing) {
  std::lock_guard<std::mutex> g(passMu);
  setPass(cpus, listing == Listing::Remove ? TARVI_LIST_REMOVE : TARVI_LIST_GIVE_BACK);
  Result<std::vector<TaskId>> r = readIter(taskIter);
  setPass(cpus, TARVI_LIST_NONE);
  return r;
}

Result<BpfTaskSource::hierarchy> BpfTaskSource::openHierarchy(const std::string& dir, dev_t dev) {
  // The hierarchy's root is the highest directory above `dir` on the same file system.
  std::string root = dir;
  for (;;) {
    size_t slash = root.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    std::string up = root.substr(0, slash);
    struct stat st;
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    root = up;
  }
  hierarchy h;
  h.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h.fd < 0) return PathError("open", root, errno);
  union bpf_iter_link_info info = {};
  info.cgroup.cgroup_fd = static_cast<uint32_t>(h.fd);
  info.cgroup.order = BPF_CGROUP_ITER_DESCENDANTS_PRE;
  LIBBPF_OPTS(bpf_iter_attach_opts, opts, .link_info = &info, .link_info_len = sizeof info);
  h.link = bpf_program__attach_iter(skel->progs.list_container_tasks, &opts);
  if (h.link == nullptr) {
    int err = errno;
    ::close(h.fd);
    return BpfError(("attach the cgroup iterator to " + root).c_str(), err);
  }
  return h;
}

Error BpfTaskSource::watchContainers(const std::vector<std::string>& dirs) {
  if (dirs == watchedDirs) return {};
  int mapFd = bpf_map__fd(skel->maps.containers);
  for (uint64_t id : watchedIds) bpf_map_delete_elem(mapFd, &id);
  watchedIds.clear();
  std::set<dev_t> devs;
  for (const std::string& dir : dirs) {
    struct stat st;
    // A container that has just gone is simply not listed.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    uint64_t id = st.st_ino;  // a cgroup directory's inode number is the cgroup's id
    uint8_t one = 1;
    if (bpf_map_update_elem(mapFd, &id, &one, BPF_ANY) != 0) {
      return BpfError("add a container cgroup to the BPF map", errno);
    }
    watchedIds.insert(id);
    if (features.containers != ContainerListing::CgroupIter) continue;
    devs.insert(st.st_dev);
    if (hierarchies.contains(st.st_dev)) continue;
    Result<hierarchy> h = openHierarchy(dir, st.st_dev);
    if (!h.Ok()) return h.Err();
    hierarchies[st.st_dev] = h.Value();
  }
  for (auto it = hierarchies.begin(); it != hierarchies.end();) {
    if (devs.contains(it->first)) {
      ++it;
      continue;
    }
    bpf_link__destroy(it->second.link);
    ::close(it->second.fd);
    it = hierarchies.erase(it);
  }
  watchedDirs = dirs;
  return {};
}

Result<std::vector<TaskId>> BpfTaskSource::ContainerTasks(const std::vector<std::string>& dirs,
                                                          const cpus::cpuSet& cpus) {
  std::lock_guard<std::mutex> g(passMu);
  if (Error err = watchContainers(dirs); err) {
    watchedDirs.clear();  // try again from scratch next time
    return err;
  }
  setPass(cpus, TARVI_LIST_NONE);
  if (containerThreadsIter != nullptr) return readIter(containerThreadsIter);
  std::vector<TaskId> out;
  for (auto& [dev, h] : hierarchies) {
    Result<std::vector<TaskId>> r = readIter(h.link);
    if (!r.Ok()) return r.Err();
    out.insert(out.end(), r.Value().begin(), r.Value().end());
  }
  return out;
}

void BpfTaskSource::WatchCpus(const cpus::cpuSet& cpus) {
  std::lock_guard<std::mutex> g(watchMu);
  for (size_t i = 0; i < cpus::kMaskWords; i++) {
    __atomic_store_n(&skel->bss->isolated[i], cpus.words[i], __ATOMIC_RELAXED);
  }
  watching = !cpus.Empty();
  if (features.events == Events::Off) return;
  if (!watching && escapeLink != nullptr) {
    bpf_link__destroy(escapeLink);
    escapeLink = nullptr;
  } else if (watching && escapeLink == nullptr) {
    Result<bpf_link*> l = attachEscapes();
    if (!l.Ok()) {
      if (l.Err().Message() != attachFault) {
        log::Errorf("kernel events: %s; escapes wait for the passes", l.Err().Message().c_str());
      }
      attachFault = l.Err().Message();
    } else {
      escapeLink = l.Value();
      attachFault.clear();
    }
  }
}

void BpfTaskSource::HoldBack(const std::vector<TaskId>& tasks, uint64_t untilNs) {
  std::lock_guard<std::mutex> g(heldMu);
  const int fd = bpf_map__fd(skel->maps.held_back);
  for (const TaskId& t : tasks) {
    const pid_t tid = t.tid;
    // A task held again: what it counted so far is kept before its count starts anew.
    if (auto it = held.find(tid); it != held.end()) countHeldNoLock(fd, tid, it->second);
    const tarvi_hold h{
        .until_ns = untilNs, .held = 0, .start_ns = t.startNs != 0 ? t.startNs : kStartUnknown};
    // A full map holds nobody back: those reports keep coming, and keep being left.
    if (bpf_map_update_elem(fd, &tid, &h, BPF_ANY) == 0) {
      held[tid] = {.untilNs = untilNs};
    } else {
      held.erase(tid);
    }
  }
}

void BpfTaskSource::countHeldNoLock(int fd, pid_t tid, hold& h) {
  tarvi_hold k{};
  if (bpf_map_lookup_elem(fd, &tid, &k) != 0 || k.held <= h.seen) return;
  heldNotTaken.byTask[tid] += k.held - h.seen;
  h.seen = k.held;
}

HeldReports BpfTaskSource::TakeHeld() {
  std::lock_guard<std::mutex> g(heldMu);
  const int fd = bpf_map__fd(skel->maps.held_back);
  const uint64_t now = ClockNs(CLOCK_MONOTONIC);
  for (auto it = held.begin(); it != held.end();) {
    const pid_t tid = it->first;
    countHeldNoLock(fd, tid, it->second);
    if (it->second.untilNs > now) {
      ++it;
      continue;
    }
    bpf_map_delete_elem(fd, &tid);
    it = held.erase(it);
  }
  const uint64_t unnamed = loadRelaxed(skel->bss->unnamed_held);
  heldNotTaken.unnamed += unnamed - unnamedSeen;
  unnamedSeen = unnamed;
  HeldReports out = std::move(heldNotTaken);
  heldNotTaken = {};
  return out;
}

void BpfTaskSource::PassPending(bool pending) {
  __atomic_store_n(&skel->bss->pass_pending, pending ? 1u : 0u, __ATOMIC_RELAXED);
}

int BpfTaskSource::onRecord(void* ctx, void* data, size_t size) {
  auto* self = static_cast<BpfTaskSource*>(ctx);
  if (size < sizeof(tarvi_escape)) return 0;
  tarvi_escape e;
  std::memcpy(&e, data, sizeof e);
  TaskId t;
  switch (e.kind) {
    case TARVI_ESCAPE_TASK:
      t = {.pid = e.task.pid, .tid = e.task.tid, .startNs = e.start_ns};
      break;
    case TARVI_ESCAPE_NUMBER:
      // A thread id in the daemon's namespace; its own entry reaches it whatever its leader.
      if (e.number > 0) t = {.pid = e.number, .tid = e.number, .startNs = kStartUnknown};
      break;
    default:
      log::Debugf("task %d named task %d in a PID namespace the daemon cannot read",
                  e.task.tid, e.number);
      self->unnamed++;
  }
  if (t.tid > 0 && self->inBatch.insert(t.tid).second) self->batch.push_back(t);
  // A bounded batch: the rest stays in the buffer for the next one.
  return ++self->batchRecords < kBatchRecords ? 0 : -EAGAIN;
}

void BpfTaskSource::RunEvents(const EscapeHandlers& on) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    log::Errorf("kernel events: epoll_create1: %s", ErrnoText(errno).c_str());
    return;
  }
  std::vector<int> fds = {stopFd};
  if (ring != nullptr) fds.push_back(ring_buffer__epoll_fd(ring));
  for (int fd : fds) {
    epoll_event ev{.events = EPOLLIN, .data = {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  uint64_t lostSeen = loadRelaxed(skel->bss->events_lost);
  for (;;) {
    epoll_event evs[2];
    int n = ::epoll_wait(ep, evs, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Errorf("kernel events: epoll_wait: %s", ErrnoText(errno).c_str());
      break;
    }
    bool stop = false;
    for (int i = 0; i < n; i++) stop = stop || evs[i].data.fd == stopFd;
    if (stop) break;
    unnamed = 0;
    batch.clear();
    inBatch.clear();
    batchRecords = 0;
    const int consumed = ring_buffer__consume(ring);
    if (!batch.empty()) on.escapes(batch);
    // One pass finds every task of the batch.
    if (unnamed > 0) on.unnamed();
    uint64_t lost = loadRelaxed(skel->bss->events_lost);
    if (lost != lostSeen) {
      on.lost(lost - lostSeen);
      lostSeen = lost;
    }
    if (on.batchDone) on.batchDone();
    // Nothing read and still readable: the next record is reserved and not yet committed by a
    // producer that was preempted. Polling again at once would spin until it runs.
    epoll_event again;
    if (consumed == 0 && ::epoll_wait(ep, &again, 1, 0) == 1 && again.data.fd != stopFd) {
      const timespec pause{.tv_sec = 0, .tv_nsec = kUncommittedPauseNs};
      ::nanosleep(&pause, nullptr);
    }
  }
  ::close(ep);
}

void BpfTaskSource::StopEvents() {
  uint64_t one = 1;
  if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
}

void BpfTaskSource::Tend() {
  std::lock_guard<std::mutex> g(watchMu);
  if (escapeLink == nullptr || features.hook == bestHook) return;
  const uint64_t now = ClockNs(CLOCK_MONOTONIC);
  if (now - betterTriedNs < kBetterHookRetryNs) return;
  betterTriedNs = now;
  const EventHook was = features.hook;
  const std::string wasWhy = features.hookWhy;
  Result<bpf_link*> l = attachEscapes();
  if (!l.Ok() || features.hook == was) {
    if (l.Ok()) bpf_link__destroy(l.Value());
    features.hook = was;
    features.hookWhy = wasWhy;
    return;
  }
  // The better hook reports from now on; for a moment both may report the same escape.
  bpf_link__destroy(escapeLink);
  escapeLink = l.Value();
  log::Infof("escape events come from a better hook again: %s",
             features.hook == EventHook::Trampoline ? "the kernel's affinity change"
                                                    : "the exit of sched_setaffinity alone");
}

Choices BpfTaskSource::TakeChoices() {
  std::lock_guard<std::mutex> g(choicesMu);
  Choices out;
  const int fd = bpf_map__fd(skel->maps.choices);
  // One scan of the buckets, a batch at a time; an empty map costs one call.
  constexpr uint32_t kBatch = 256;
  __s32 keys[kBatch];
  tarvi_choice values[kBatch];
  uint32_t token = 0;
  for (bool first = true;; first = false) {
    uint32_t n = kBatch;
    int rc = bpf_map_lookup_and_delete_batch(fd, first ? nullptr : &token, &token, keys, values,
                                             &n, nullptr);
    for (uint32_t i = 0; i < n && i < kBatch; i++) {
      out.seen.push_back({.tid = keys[i], .startNs = values[i].start_ns, .atNs = values[i].at_ns});
    }
    if (rc == 0) continue;
    if (errno != ENOENT) log::Debugf("read the choices map: %s", ErrnoText(errno).c_str());
    break;
  }
  const uint64_t lost = loadRelaxed(skel->bss->choices_lost);
  out.lost = lost - choicesLostSeen;
  choicesLostSeen = lost;
  return out;
}

}  // namespace

Result<OpenedKernel> OpenKernel(const Roots& roots, const Pieces& without) {
  auto src = std::make_unique<BpfTaskSource>();
  if (Error err = src->Open(roots, without); err) return err;
  Features f = src->Running();
  return OpenedKernel{.tasks = std::move(src), .features = std::move(f)};
}

Result<std::unique_ptr<TaskSource>> OpenBpfTaskSource(const Roots& roots) {
  Result<OpenedKernel> k = OpenKernel(roots, {});
  if (!k.Ok()) return k.Err();
  return std::move(k.Value().tasks);
}

}  // namespace tarvi::kernel
