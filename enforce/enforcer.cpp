#include "enforce/enforcer.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>

#include "cpus/cpu_list.h"
#include "enforce/container_sources.h"
#include "irq/steering.h"
#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/task_dir.h"
#include "utils/threads.h"

namespace tarvi::enforce {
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

// One thread a cgroup lists, off the isolated CPUs. As the cgroup files list them, each thread
// is a task of its own, reached through its own top-level entry.
void moveListedThread(AffinityOps& ops, const std::string& proc, const cpuSet& mask, pid_t tid,
                      OwnMasks* memory) {
  char statPath[4096];
  snprintf(statPath, sizeof statPath, "%s/%d/stat", proc.c_str(), tid);
  updateTask(ops, mask, tid, 0, statPath, Direction::Remove, memory);
}

// The start time in a task's stat file, nothing when the task has gone.
std::optional<uint64_t> startOf(const std::string& proc, pid_t tid) {
  Result<std::string> line = ReadFile(proc + "/" + std::to_string(tid) + "/stat");
  if (!line.Ok()) return std::nullopt;
  return ParseTaskStart(line.Value());
}

// Puts the calling thread ahead of every ordinary task, so that a correction does not wait behind
// the load on the CPUs the host keeps. Its children, if any, start as ordinary tasks.
Error raisePriority(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) != 0) {
    return Error::Format("sched_setscheduler SCHED_FIFO %d: %s", priority,
                         ErrnoText(errno).c_str());
  }
  return {};
}

}  // namespace

Enforcer::Enforcer(const EnforcerDeps& deps, std::function<cpuSet()> isolated)
    : roots(deps.roots),
      ops(*deps.ops),
      kernelTasks(deps.kernel),
      irqSteering(deps.irqSteering),
      observer(deps.observer != nullptr ? deps.observer : &NoObserver()),
      containerCgroups(deps.containerCgroups),
      isolated(std::move(isolated)),
      escapePriority(deps.escapePriority),
      masks(OwnMasksFile(deps.roots)) {}

Enforcer::~Enforcer() { StopEvents(); }

std::unique_lock<PiMutex> Enforcer::Hold() { return std::unique_lock<PiMutex>(walkMu); }

Error Enforcer::RemoveNoLock(const std::vector<uint32_t>& cpus) {
  const cpuSet mask = cpus::MaskFromList(cpus);
  takeChoices();
  masks.Taken(mask, BootTicksNow());
  Error err;
  {
    ObservedWalk walk(ops, *observer, WalkKind::Create);
    err = enforce(walk, mask, Direction::Remove, kMaxPasses);
  }
  masks.Settled(mask);
  saveMasks();
  return err;
}

Error Enforcer::GiveBackNoLock(const std::vector<uint32_t>& cpus) {
  const cpuSet mask = cpus::MaskFromList(cpus);
  takeChoices();
  Error err;
  {
    ObservedWalk walk(ops, *observer, WalkKind::GiveBack);
    err = enforce(walk, mask, Direction::GiveBack, kMaxPasses);
  }
  masks.Released(mask);
  saveMasks();
  return err;
}

void Enforcer::LoadMasksNoLock() {
  OwnMasks::Loaded l = masks.Load([this](pid_t tid) { return startOf(roots.proc, tid); });
  if (l.err) {
    masksUnknown = l.err.Message();
  } else if (!l.found) {
    masksUnknown = "no " + OwnMasksFile(roots);
  }
}

void Enforcer::JoinMasksNoLock(const std::vector<uint32_t>& held) {
  const cpuSet inexact = masks.Join(cpus::MaskFromList(held));
  if (!inexact.Empty()) {
    log::Warnf("the masks tasks had before cpus %s were isolated are not known (%s): giving "
               "them back adds them to every task that lacks them",
               cpus::FormatCpuList(inexact).c_str(),
               masksUnknown.empty() ? "their removal did not finish" : masksUnknown.c_str());
  }
  saveMasks();
}

void Enforcer::takeChoices() {
  if (kernelTasks == nullptr) return;
  kernel::Choices c = kernelTasks->TakeChoices();
  for (const kernel::TaskChoice& ch : c.seen) masks.Chose(ch.tid, TicksOfNs(ch.startNs), ch.atNs);
  if (c.lost > 0) {
    log::Warnf("the kernel could not keep %llu affinity choices of tasks: those tasks may be "
               "given back a mask they did not choose",
               static_cast<unsigned long long>(c.lost));
  }
}

void Enforcer::saveMasks() {
  if (Error err = masks.Save(); err) {
    log::Errorf("cannot write the tasks' own masks: %s", err.Message().c_str());
  }
}

void Enforcer::SteerIrqsNoLock() {
  if (irqSteering == nullptr) return;
  // The CPUs the passes keep free, so interrupts follow exactly what tasks follow.
  irq::SteerCounts c = irqSteering->Steer(isolated());
  observer->IrqsSteered(c.steered, c.unmovable);
}

Error Enforcer::enforce(AffinityOps& walkOps, const cpuSet& mask, Direction dir, int passes) {
  for (int pass = 0; pass < passes; pass++) {
    PassResult r = onePass(walkOps, mask, dir);
    if (r.err) return r.err;
    if (r.changed == 0) break;
  }
  return {};
}

PassResult Enforcer::onePass(AffinityOps& walkOps, const cpuSet& mask, Direction dir) {
  if (kernelTasks != nullptr) {
    Result<std::vector<kernel::TaskId>> tasks = kernelTasks->HostTasks(
        mask, dir == Direction::Remove ? kernel::Listing::Remove : kernel::Listing::GiveBack);
    if (tasks.Ok()) {
      observer->PassDone(PassSource::Kernel);
      return visitListedTasks(walkOps, roots.proc, tasks.Value(), mask, dir, WalkWorkers(),
                              &masks);
    }
    log::Warnf("the kernel could not list the tasks, walking /proc: %s",
               tasks.Err().Message().c_str());
  }
  observer->PassDone(PassSource::Proc);
  return iterateAllProcesses(walkOps, roots.proc, mask, dir, WalkWorkers(), &masks);
}

Error Enforcer::HostPass() {
  std::lock_guard<PiMutex> walk(walkMu);
  Error err;
  takeChoices();
  {
    ObservedWalk observed(ops, *observer, WalkKind::Sweep);
    err = onePass(observed, isolated(), Direction::Remove).err;
  }
  masks.PruneGone([this](pid_t tid) { return startOf(roots.proc, tid); });
  saveMasks();
  // IRQs that appeared, or were moved back, since the last pass.
  SteerIrqsNoLock();
  return err;
}

void Enforcer::ForgetContainerDirs() { containerDirsStale = true; }

void Enforcer::CorrectEscape(kernel::TaskId t) {
  // Under the walk lock, so that a give-back cannot hand a CPU back between the reading of the
  // isolated CPUs here and the write.
  std::lock_guard<PiMutex> walk(walkMu);
  // The escape is a choice of its own; taken first, so the correction remembers what it asked.
  takeChoices();
  bool corrected = updateListedTask(ops, roots.proc, isolated(), t, Direction::Remove, &masks);
  observer->EscapeEvent(corrected);
}

void Enforcer::onEventsLost(uint64_t n) {
  observer->EventsLost(n);
  log::Warnf("the kernel dropped %llu escape reports; making a pass over every task",
             static_cast<unsigned long long>(n));
  if (Error err = HostPass(); err) {
    log::Errorf("expel all process failed:%s", err.Message().c_str());
  }
}

void Enforcer::onUnnamedEscapes() {
  // The kernel saw an escape but could not say whose: one pass over every task finds it.
  observer->EscapeEvent(false);
  if (Error err = HostPass(); err) {
    log::Errorf("expel all process failed:%s", err.Message().c_str());
  }
}

bool Enforcer::containerStepListed() {
  // Finding the container cgroups again costs a glob per pattern; the kernel says when a cgroup
  // was made, removed or renamed, and the pass over every task catches anything else.
  uint64_t gen = kernelTasks->CgroupChanges();
  if (containerDirsStale || gen != containerDirsGen) {
    Result<std::vector<std::string>> files = ContainerTaskFiles(roots, containerCgroups);
    if (!files.Ok()) return false;
    containerDirs.clear();
    for (const std::string& f : files.Value()) containerDirs.push_back(f.substr(0, f.rfind('/')));
    containerDirsGen = gen;
    containerDirsStale = false;
    observer->ContainerCgroupsFound(containerDirs);
  }
  if (containerDirs.empty()) return true;
  std::lock_guard<PiMutex> walk(walkMu);
  cpuSet mask = isolated();
  if (mask.Empty()) return true;
  Result<std::vector<kernel::TaskId>> tasks = kernelTasks->ContainerTasks(containerDirs, mask);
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
  takeChoices();
  {
    ObservedWalk observed(ops, *observer, WalkKind::Container);
    for (const kernel::TaskId& t : tasks.Value()) {
      moveListedThread(observed, roots.proc, mask, t.tid, &masks);
    }
  }
  // Also what the escape corrections since the last step changed.
  saveMasks();
  return true;
}

Error Enforcer::ContainerStep() {
  if (kernelTasks != nullptr && kernelTasks->ListsContainers() && containerStepListed()) {
    return {};
  }
  Result<std::vector<std::string>> files = ContainerTaskFiles(roots, containerCgroups);
  if (!files.Ok()) return files.Err();
  reportDirs(files.Value());
  if (files.Value().empty()) return {};
  std::lock_guard<PiMutex> walk(walkMu);
  cpuSet mask = isolated();
  takeChoices();
  ObservedWalk observed(ops, *observer, WalkKind::Container);
  Error err;
  for (const std::string& path : files.Value()) {
    Result<std::string> tasks = ReadFile(path);
    if (!tasks.Ok()) {
      err = Error::Format("read file %s failed:%s", path.c_str(), tasks.Err().Message().c_str());
      break;
    }
    std::string_view rest = tasks.Value();
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      pid_t tid;
      if (parseTid(line, &tid)) moveListedThread(observed, roots.proc, mask, tid, &masks);
    }
  }
  saveMasks();
  return err;
}

void Enforcer::reportDirs(const std::vector<std::string>& files) {
  std::vector<std::string> dirs;
  for (const std::string& f : files) dirs.push_back(f.substr(0, f.rfind('/')));
  if (dirs == reportedDirs) return;
  reportedDirs = dirs;
  observer->ContainerCgroupsFound(dirs);
}

void Enforcer::Watch(const cpuSet& isolatedCpus) {
  if (kernelTasks != nullptr) kernelTasks->WatchCpus(isolatedCpus);
}

void Enforcer::StartEvents() {
  if (kernelTasks == nullptr || events.joinable()) return;
  // Escapes reported by the kernel are corrected on a thread of their own, at once.
  events = TryStartThread([this] {
    if (escapePriority > 0) {
      if (Error err = raisePriority(escapePriority); err) {
        log::Warnf("the escape thread stays an ordinary thread: %s", err.Message().c_str());
      } else {
        log::Infof("escapes are corrected at real-time priority %d", escapePriority);
      }
    }
    kernelTasks->RunEvents({
        .escape = [this](kernel::TaskId t) { CorrectEscape(t); },
        .unnamed = [this] { onUnnamedEscapes(); },
        .lost = [this](uint64_t n) { onEventsLost(n); },
    });
  });
  if (!events.joinable()) {
    log::Errorf("cannot start the escape event thread: escapes wait for the pass over every task");
  }
}

void Enforcer::StopEvents() {
  if (!events.joinable()) return;
  kernelTasks->StopEvents();
  events.join();
}

}  // namespace tarvi::enforce
