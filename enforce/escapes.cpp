// The escapes the kernel reports, corrected at once on a thread of their own.
#include "enforce/enforcer.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <set>

#include "utils/clock.h"
#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/task_dir.h"
#include "utils/text.h"
#include "utils/threads.h"

namespace tarvi::enforce {
namespace {

// The storm's log line comes at most this often.
constexpr std::chrono::seconds kStormLogInterval{10};

// The start in a task's stat file, in clock ticks; nothing when the task has gone.
std::optional<uint64_t> startTicks(const std::string& proc, pid_t tid) {
  Result<std::string> line = ReadFile(proc + "/" + std::to_string(tid) + "/stat");
  if (!line.Ok()) return std::nullopt;
  return ParseTaskStart(line.Value());
}

void sleepUntil(uint64_t monotonicNs) {
  const timespec until{.tv_sec = static_cast<time_t>(monotonicNs / 1000000000u),
                       .tv_nsec = static_cast<long>(monotonicNs % 1000000000u)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace

Error SetEscapePriority(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  const int policy = priority > 0 ? SCHED_FIFO : SCHED_OTHER;
  if (::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &p) != 0) {
    return Error::Format("sched_setscheduler %s %d: %s",
                         priority > 0 ? "SCHED_FIFO" : "SCHED_OTHER", priority,
                         ErrnoText(errno).c_str());
  }
  return {};
}

std::unique_lock<PiMutex> Enforcer::lockForEscapes() {
  std::unique_lock<PiMutex> walk(walkMu, std::try_to_lock);
  if (walk.owns_lock()) return walk;
  // A walk holds the lock. Waiting at real-time priority would lend that priority to the whole
  // walk, above the host's load; the thread waits as an ordinary one instead.
  const bool lowered = escapePriority > 0 && !setPriority(0);
  walk.lock();
  if (lowered) {
    if (Error err = setPriority(escapePriority); err) {
      log::Warnf("the escape thread stays an ordinary thread: %s", err.Message().c_str());
    }
  }
  return walk;
}

bool Enforcer::fenceNoLock(const kernel::TaskId& t, const cpuSet& isolatedCpus) {
  if (t.pid == ::getpid()) return false;
  // The id may be another task's by now: only the task that stormed is fenced.
  if (t.startNs != 0 && t.startNs != kernel::kStartUnknown &&
      startTicks(roots.proc, t.tid) != TicksOfNs(t.startNs)) {
    return false;
  }
  if (Error err = fence.Enclose(t.pid, isolatedCpus); err) {
    log::Debugf("process %d storms and stays unfenced: %s", t.pid, err.Message().c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> g(deferMu);
    storm.Fenced();
  }
  observer->StormFenced(Fence::kName);
  return true;
}

void Enforcer::CorrectEscapes(const std::vector<kernel::TaskId>& tasks) {
  std::vector<leftTask> left;
  {
    // Under the walk lock, so that a give-back cannot hand a CPU back between the reading of the
    // isolated CPUs here and the writes.
    std::unique_lock<PiMutex> walk = lockForEscapes();
    // The escapes are choices of their own; taken first, so the corrections remember what the
    // tasks asked.
    takeChoicesNoLock();
    const cpuSet cpus = isolated();
    std::set<pid_t> fenced;
    for (const kernel::TaskId& t : tasks) {
      if (fenced.contains(t.pid)) continue;  // the kernel has narrowed it already
      const Admission a =
          budget.Admit(t.pid, t.tid, ClockNs(CLOCK_MONOTONIC), ClockNs(CLOCK_THREAD_CPUTIME_ID));
      if (a == Admission::Repeating && !budget.Spent() && fenceNoLock(t, cpus)) {
        fenced.insert(t.pid);
        observer->EscapeEvent(true);
        continue;
      }
      if (a != Admission::Correct) {
        left.push_back({.task = t, .storm = a == Admission::Repeating});
        continue;
      }
      bool corrected = updateListedTask(ops, roots.proc, cpus, t, Direction::Remove, &masks);
      observer->EscapeEvent(corrected);
    }
  }
  if (!left.empty()) leave(left, ClockNs(CLOCK_MONOTONIC));
}

void Enforcer::afterBatch() {
  budget.Charge(ClockNs(CLOCK_MONOTONIC), ClockNs(CLOCK_THREAD_CPUTIME_ID));
  // Until the thread has CPU time again the host has it; reports wait in the kernel's buffer.
  if (budget.Spent()) sleepUntil(budget.ResumeAt());
}

void Enforcer::leave(const std::vector<leftTask>& tasks, uint64_t nowNs) {
  const uint64_t until = nowNs + budget.HoldNs();
  std::vector<kernel::TaskId> held;
  {
    std::lock_guard<std::mutex> g(deferMu);
    for (const leftTask& l : tasks) {
      deferredTask& d = deferred[l.task.tid];
      d = {.task = l.task, .untilNs = until, .storm = d.storm || l.storm};
      storm.Left(l.task.tid);
      held.push_back(l.task);
    }
  }
  kernelTasks->HoldBack(held, until);
  for (size_t i = 0; i < tasks.size(); i++) observer->EscapeEvent(false);
  observer->EscapesLeft(tasks.size());
}

void Enforcer::CorrectDeferred() {
  if (kernelTasks == nullptr) return;
  kernelTasks->Tend();
  // Read before deferMu is taken: it costs calls into the kernel for every task held back, and
  // the escape thread must not wait for them.
  const kernel::HeldReports held = kernelTasks->TakeHeld();
  std::vector<deferredTask> todo;
  {
    std::lock_guard<std::mutex> g(deferMu);
    const uint64_t now = ClockNs(CLOCK_MONOTONIC);
    uint64_t n = held.unnamed;
    storm.Held(held.unnamed);
    for (const auto& [tid, count] : held.byTask) {
      storm.Left(tid, count);
      n += count;
      // Escaping again and again while held back: a storm.
      if (auto it = deferred.find(tid); it != deferred.end() && count >= stormReports) {
        it->second.storm = true;
      }
    }
    if (n > 0) observer->EscapesLeft(n);
    // A bounded share each step, taken up where the last one stopped: every task left is
    // reached within a bounded number of steps, however many there are.
    auto it = deferred.lower_bound(deferCursor);
    const size_t visits = std::min<size_t>(deferred.size(), deferredPerStep);
    for (size_t i = 0; i < visits; i++) {
      if (it == deferred.end()) it = deferred.begin();
      todo.push_back(it->second);
      // Reported again from now on; corrected once more, for what it did while held back.
      it = it->second.untilNs <= now ? deferred.erase(it) : std::next(it);
    }
    deferCursor = it == deferred.end() ? 0 : it->first;
    logStormNoLock(std::chrono::steady_clock::now());
  }
  if (todo.empty()) return;
  std::lock_guard<PiMutex> walk(walkMu);
  takeChoicesNoLock();
  const cpuSet cpus = isolated();
  std::set<pid_t> fenced;
  for (const deferredTask& d : todo) {
    if (fenced.contains(d.task.pid)) continue;
    if (d.storm && fenceNoLock(d.task, cpus)) {
      fenced.insert(d.task.pid);
      continue;
    }
    (void)updateListedTask(ops, roots.proc, cpus, d.task, Direction::Remove, &masks);
  }
}

void Enforcer::logStormNoLock(std::chrono::steady_clock::time_point now) {
  if ((storm.Total() == 0 && storm.FencedTotal() == 0) || now - stormSaid < kStormLogInterval) {
    return;
  }
  const auto [tid, times] = storm.Busiest();
  std::string who;
  if (tid > 0) {
    Result<std::string> comm = ReadFile(roots.proc + "/" + std::to_string(tid) + "/comm");
    who = "; task " + std::to_string(tid) + " (" +
          (comm.Ok() ? TrimSpace(comm.Value()) : std::string("gone")) + ") escaped most, " +
          std::to_string(times) + " times";
  }
  if (storm.FencedTotal() > 0) {
    who += "; " + std::to_string(storm.FencedTotal()) + " storming processes fenced in " +
           Fence::kName + ", off the isolated CPUs whatever they ask";
  }
  log::Warnf("escape storm: %llu escapes were left to the ordinary passes%s",
             static_cast<unsigned long long>(storm.Total()), who.c_str());
  storm.Clear();
  stormSaid = now;
}

std::optional<std::chrono::steady_clock::time_point> Enforcer::RequestedPassAt() {
  if (!passAsked.load()) return std::nullopt;
  std::lock_guard<std::mutex> g(passMu);
  return pacer.Next();
}

Error Enforcer::RunRequestedPass() {
  if (!passAsked.load()) return {};
  return HostPass();
}

void Enforcer::askPass() {
  if (passAsked.exchange(true)) return;
  kernelTasks->PassPending(true);
  if (wakeSweep) wakeSweep();
}

void Enforcer::onEventsLost(uint64_t n) {
  observer->EventsLost(n);
  log::Warnf("the kernel dropped %llu escape reports; making a pass over every task",
             static_cast<unsigned long long>(n));
  askPass();
}

void Enforcer::onUnnamedEscapes() {
  // The kernel saw an escape but could not say whose: one pass over every task finds it.
  observer->EscapeEvent(false);
  askPass();
}

void Enforcer::Watch(const cpuSet& isolatedCpus) {
  if (kernelTasks != nullptr) kernelTasks->WatchCpus(isolatedCpus);
}

void Enforcer::StartEvents() {
  if (kernelTasks == nullptr || events.joinable()) return;
  // Escapes reported by the kernel are corrected on a thread of their own, at once.
  events = TryStartThread([this] {
    if (escapePriority > 0) {
      if (Error err = setPriority(escapePriority); err) {
        log::Warnf("the escape thread stays an ordinary thread: %s", err.Message().c_str());
      } else {
        log::Infof("escapes are corrected at real-time priority %d", escapePriority);
      }
    }
    kernelTasks->RunEvents({
        .escapes = [this](const std::vector<kernel::TaskId>& t) { CorrectEscapes(t); },
        .unnamed = [this] { onUnnamedEscapes(); },
        .lost = [this](uint64_t n) { onEventsLost(n); },
        .batchDone = [this] { afterBatch(); },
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
