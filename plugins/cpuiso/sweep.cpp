// The periodic sweep: every fast period it drops records of containers that no longer run and
// moves the tasks of the container cgroups off isolated CPUs; every slow period it moves every
// task on the host off them. The two steps never overlap.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "plugins/cpuiso/affinity.h"
#include "plugins/cpuiso/container_sources.h"
#include "plugins/cpuiso/cpuiso.h"
#include "utils/sys_error.h"
#include "utils/container.h"
#include "utils/log.h"

namespace tarvi::plugins::cpuiso {
namespace {

// A line of a "tasks" or "cgroup.threads" file that is a decimal thread id; anything else is
// skipped.
bool parseTid(std::string_view s, pid_t* out) {
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // A cgroup lists threads of other PID namespaces as 0; 0 would name the daemon's own thread.
  if (v == 0 || v > INT32_MAX) return false;
  *out = static_cast<pid_t>(v);
  return true;
}

}  // namespace

void Cpuiso::StartCollect() {
  using clock = std::chrono::steady_clock;
  log::Debugf("%s start collect.", pluginName.c_str());
  const clock::time_point start = clock::now();
  clock::time_point nextTick = start + slowPeriod;
  // Escapes reported by the kernel are corrected on a thread of their own, at once.
  std::thread events;
  if (kernelTasks != nullptr) {
    events = std::thread([this] {
      kernelTasks->RunEvents([this](kernel::TaskId t) { onEscape(t); },
                             [this](uint64_t n) { onEventsLost(n); });
    });
  }
  std::unique_lock<std::mutex> g(sweepMu);
  for (;;) {
    const clock::time_point timer = clock::now() + fastPeriod;
    const clock::time_point due = std::min(nextTick, timer);
    sweepCv.wait_until(g, due, [&] { return stopRaised || clock::now() >= due; });
    if (stopRaised) break;
    const clock::time_point now = clock::now();
    g.unlock();
    if (now >= nextTick) {
      // The tick keeps its phase; ticks missed while busy collapse into this one.
      nextTick = start + ((now - start) / slowPeriod + 1) * slowPeriod;
      if (Error err = expelAllProcess(); err) {
        log::Errorf("expel all process failed:%s", err.Message().c_str());
      }
      containerDirsStale = true;
    } else {
      collectIsolation();
      if (Error err = expelNewContainer(); err) {
        log::Errorf("expel new container failed:%s", err.Message().c_str());
      }
    }
    g.lock();
  }
  if (events.joinable()) {
    g.unlock();
    kernelTasks->StopEvents();
    events.join();
    g.lock();
  }
  sweepDone = true;
  sweepCv.notify_all();
}

void Cpuiso::StopCollect() {
  log::Debugf("%s stop collect", pluginName.c_str());
  std::unique_lock<std::mutex> g(sweepMu);
  stopRaised = true;
  sweepCv.notify_all();
  sweepCv.wait(g, [&] { return sweepDone; });
}

void Cpuiso::collectIsolation() {
  std::vector<std::string> stale;
  {
    std::unique_lock<std::shared_mutex> g(lock);
    for (const auto& [id, item] : itemsMap) {
      if (!IsContainerRunning(runtimeRoots, item->UserID)) stale.push_back(item->UserID);
    }
  }
  for (const std::string& id : stale) {
    if (Error err = destroyIsolationEnv(id); err) {
      log::Errorf("isolation GC for %s failed:%s", id.c_str(), err.Message().c_str());
    }
  }
}

cpuSet Cpuiso::isolatedMask() {
  std::unique_lock<std::shared_mutex> g(lock);
  return isolatedMaskNoLock();
}

cpuSet Cpuiso::isolatedMaskNoLock() {
  cpuSet mask;
  // Numbers beyond the mask can only come from a stored record; they are not enforced.
  for (const auto& [cpu, id] : isolatedMap) mask.Set(cpu);
  return mask;
}

Error Cpuiso::expelAllProcess() {
  std::lock_guard<std::mutex> walk(walkMu);
  cpuSet mask = isolatedMask();
  Error err;
  {
    ObservedWalk observed(ops, *observer.load(), WalkKind::Sweep);
    err = onePass(observed, mask, Direction::Remove).err;
  }
  // IRQs that appeared, or were moved back, since the last tick.
  steerIrqs();
  return err;
}

void Cpuiso::onEscape(kernel::TaskId t) {
  // Under the walk lock, so that a give-back cannot hand a CPU back between the reading of the
  // isolated CPUs here and the write.
  std::lock_guard<std::mutex> walk(walkMu);
  bool corrected = updateListedTask(ops, roots.proc, isolatedMask(), t, Direction::Remove);
  observer.load()->EscapeEvent(corrected);
}

void Cpuiso::onEventsLost(uint64_t n) {
  observer.load()->EventsLost(n);
  log::Warnf("the kernel dropped %llu escape reports; making a pass over every task",
             static_cast<unsigned long long>(n));
  if (Error err = expelAllProcess(); err) {
    log::Errorf("expel all process failed:%s", err.Message().c_str());
  }
}

bool Cpuiso::expelListedContainers() {
  // Finding the container cgroups again costs a glob per pattern; the kernel says when a cgroup
  // was made, removed or renamed, and the slow tick catches anything else.
  uint64_t gen = kernelTasks->CgroupChanges();
  if (containerDirsStale || gen != containerDirsGen) {
    Result<std::vector<std::string>> files = ContainerTaskFiles(roots, containerCgroups);
    if (!files.Ok()) return false;
    containerDirs.clear();
    for (const std::string& f : files.Value()) containerDirs.push_back(f.substr(0, f.rfind('/')));
    containerDirsGen = gen;
    containerDirsStale = false;
  }
  if (containerDirs.empty()) return true;
  std::lock_guard<std::mutex> walk(walkMu);
  cpuSet mask = isolatedMask();
  if (cpuCount(mask) == 0) return true;
  Result<std::vector<kernel::TaskId>> tasks =
      kernelTasks->ContainerTasks(containerDirs, mask.words);
  if (!tasks.Ok()) {
    // Said once until the listing works again: the step comes back every half second.
    if (tasks.Err().Message() != containerListingFault) {
      containerListingFault = tasks.Err().Message();
      log::Warnf("the kernel could not list the container threads, reading their cgroups: %s",
                 containerListingFault.c_str());
    }
    containerDirsStale = true;
    return false;
  }
  containerListingFault.clear();
  ObservedWalk observed(ops, *observer.load(), WalkKind::Container);
  char statPath[4096];
  for (const kernel::TaskId& t : tasks.Value()) {
    // As the cgroup files list them: each thread a task of its own, by its own entry.
    snprintf(statPath, sizeof statPath, "%s/%d/stat", roots.proc.c_str(), t.tid);
    updateTask(observed, mask, t.tid, 0, statPath, Direction::Remove);
  }
  return true;
}

Error Cpuiso::expelNewContainer() {
  if (kernelTasks != nullptr && expelListedContainers()) return {};
  Result<std::vector<std::string>> files = ContainerTaskFiles(roots, containerCgroups);
  if (!files.Ok()) return files.Err();
  if (files.Value().empty()) return {};
  std::lock_guard<std::mutex> walk(walkMu);
  cpuSet mask = isolatedMask();
  ObservedWalk observed(ops, *observer.load(), WalkKind::Container);
  char statPath[4096];
  for (const std::string& path : files.Value()) {
    Result<std::string> tasks = ReadFile(path);
    if (!tasks.Ok()) {
      return Error::Format("read file %s failed:%s", path.c_str(), tasks.Err().Message().c_str());
    }
    std::string_view rest = tasks.Value();
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      pid_t tid;
      if (!parseTid(line, &tid)) continue;
      // Each listed thread is a task of its own, reached through its own top-level entry.
      snprintf(statPath, sizeof statPath, "%s/%d/stat", roots.proc.c_str(), tid);
      updateTask(observed, mask, tid, 0, statPath, Direction::Remove);
    }
  }
  return {};
}

}  // namespace tarvi::plugins::cpuiso
