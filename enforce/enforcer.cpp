#include "enforce/enforcer.h"

#include <algorithm>

#include "cpus/cpu_list.h"
#include "enforce/pinned_spotter.h"
#include "irq/steering.h"
#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/task_dir.h"

namespace tarvi::enforce {
namespace {

// The start time in a task's stat file, nothing when the task has gone.
std::optional<uint64_t> startOf(const std::string& proc, pid_t tid) {
  Result<std::string> line = ReadFile(proc + "/" + std::to_string(tid) + "/stat");
  if (!line.Ok()) return std::nullopt;
  return ParseTaskStart(line.Value());
}

}  // namespace

Enforcer::Enforcer(const EnforcerDeps& deps, std::function<cpuSet()> isolated)
    : roots(deps.roots),
      reads(*deps.ops),
      ops(reads),
      kernelTasks(deps.kernel),
      irqSteering(deps.irqSteering),
      observer(deps.observer != nullptr ? deps.observer : &observe::NoObserver()),
      containerCgroups(deps.containerCgroups),
      isolated(std::move(isolated)),
      escapePriority(deps.escapePriority),
      wakeSweep(deps.wakeSweep),
      setPriority(deps.setPriority ? deps.setPriority : SetEscapePriority),
      deferredPerStep(std::max<uint32_t>(1, deps.deferredPerStep)),
      stormReports(deps.budget.perTask),
      masks(OwnMasksFile(deps.roots)),
      fence(deps.roots),
      budget(deps.budget),
      holders(deps.holders),
      strangerPolicy(deps.strangers) {}

Enforcer::~Enforcer() { StopEvents(); }

Enforcer::Walk::Walk(Enforcer& e) : enforcer(e), lock(e.walkMu) {}

Enforcer::Walk::~Walk() {
  lock.unlock();
  enforcer.saveMasks();
}

Enforcer::Walk Enforcer::Hold() { return Walk(*this); }

Error Enforcer::RemoveNoLock(const std::vector<uint32_t>& cpus) {
  const cpuSet mask = cpus::MaskFromList(cpus);
  takeChoicesNoLock();
  masks.Taken(mask, BootTicksNow());
  Error err;
  {
    ObservedWalk walk(ops, *observer, WalkKind::Create);
    {
      // Until the passes are done the pass may use the CPUs it takes: at a create nothing else
      // runs there yet. Our own threads stay on them until then, and leave them after.
      PassCpus passCpus(ops, mask);
      err = enforceNoLock(walk, mask, Direction::Remove, kMaxPasses, passCpus.Workers());
    }
    (void)updateOwnThreads(walk, roots.proc, mask, Direction::Remove, &masks);
  }
  masks.Settled(mask);
  steerIrqsNoLock();
  fence.Follow(isolated());
  return err;
}

Error Enforcer::GiveBackNoLock(const std::vector<uint32_t>& cpus) {
  const cpuSet mask = cpus::MaskFromList(cpus);
  takeChoicesNoLock();
  Error err;
  {
    ObservedWalk walk(ops, *observer, WalkKind::GiveBack);
    // Our own threads first, so that the workers start on the CPUs given back.
    (void)updateOwnThreads(walk, roots.proc, mask, Direction::GiveBack, &masks);
    err = enforceNoLock(walk, mask, Direction::GiveBack, kMaxPasses, WalkWorkers());
  }
  masks.Released(mask);
  steerIrqsNoLock();
  fence.Follow(isolated());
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

void Enforcer::StartedNoLock(const std::vector<uint32_t>& held) {
  const cpuSet inexact = masks.Join(cpus::MaskFromList(held));
  if (!inexact.Empty()) {
    log::Warnf("the masks tasks had before cpus %s were isolated are not known (%s): giving "
               "them back adds them to every task that lacks them",
               cpus::FormatCpuList(inexact).c_str(),
               masksUnknown.empty() ? "their removal did not finish" : masksUnknown.c_str());
  }
  steerIrqsNoLock();
  // What an earlier run fenced goes back: a process that storms again is fenced again.
  (void)fence.Release();
}

void Enforcer::takeChoicesNoLock() {
  if (kernelTasks == nullptr) return;
  kernel::Choices c = kernelTasks->TakeChoices();
  for (const kernel::TaskChoice& ch : c.seen) {
    std::optional<uint64_t> start = ch.startNs == kernel::kStartUnknown
                                        ? startOf(roots.proc, ch.tid)
                                        : TicksOfNs(ch.startNs);
    if (start) masks.Chose(ch.tid, *start, ch.atNs);  // else gone since
  }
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

void Enforcer::pruneAndSaveMasks() {
  masks.PruneGone([this](pid_t tid) { return startOf(roots.proc, tid); });
  saveMasks();
}

void Enforcer::steerIrqsNoLock() {
  if (irqSteering == nullptr) return;
  // The CPUs the passes keep free, so interrupts follow exactly what tasks follow.
  irq::SteerCounts c = irqSteering->Steer(isolated());
  observer->IrqsSteered(c.steered, c.unmovable);
}

Error Enforcer::enforceNoLock(AffinityOps& walkOps, const cpuSet& mask, Direction dir,
                               int passes, int workers) {
  for (int pass = 0; pass < passes; pass++) {
    PassResult r = onePass(walkOps, mask, dir, workers, Own::Apart, Split::ByTask);
    if (r.err) return r.err;
    if (r.changed == 0) break;
  }
  return {};
}

PassResult Enforcer::onePass(AffinityOps& walkOps, const cpuSet& mask, Direction dir,
                             int workers, Own own, Split split) {
  if (kernelTasks != nullptr) {
    Result<std::vector<kernel::TaskId>> tasks = kernelTasks->HostTasks(
        mask, dir == Direction::Remove ? kernel::Listing::Remove : kernel::Listing::GiveBack);
    if (tasks.Ok()) {
      observer->PassDone(PassSource::Kernel);
      return visitListedTasks(walkOps, roots.proc, tasks.Value(), mask, dir, workers, &masks,
                              own);
    }
    log::Warnf("the kernel could not list the tasks, walking /proc: %s",
               tasks.Err().Message().c_str());
  }
  observer->PassDone(PassSource::Proc);
  return iterateAllProcesses(walkOps, roots.proc, mask, dir, workers, &masks, own, split);
}

Error Enforcer::HostPass() {
  std::unique_lock<PiMutex> walk(walkMu);
  const auto started = std::chrono::steady_clock::now();
  // Whatever escapes from here on is reported again, or found by a later pass.
  if (passAsked.exchange(false) && kernelTasks != nullptr) kernelTasks->PassPending(false);
  Error err;
  takeChoicesNoLock();
  const cpuSet mask = isolated();
  {
    ObservedWalk observed(ops, *observer, WalkKind::Sweep);
    PinnedSpotter spotter(observed, mask);
    // A sweep mostly reads, process by process while each directory is warm.
    err = onePass(spotter, mask, Direction::Remove, WalkWorkers(), Own::InPass, Split::ByProcess)
              .err;
    strangersNoLock(mask, spotter.Take());
  }
  // IRQs that appeared, or were moved back, since the last pass.
  steerIrqsNoLock();
  const auto ended = std::chrono::steady_clock::now();
  walk.unlock();
  {
    std::lock_guard<std::mutex> g(passMu);
    pacer.Ran(started, ended);
  }
  pruneAndSaveMasks();
  return err;
}

}  // namespace tarvi::enforce
