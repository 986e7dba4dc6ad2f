// The escapes the kernel reports, corrected at once on a thread of their own.
#include "enforce/enforcer.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <iterator>

#include "utils/clock.h"
#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/text.h"
#include "utils/threads.h"

namespace tarvi::enforce {
namespace {

// The storm's log line comes at most this often.
constexpr std::chrono::seconds kStormLogInterval{10};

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

void Enforcer::CorrectEscapes(const std::vector<kernel::TaskId>& tasks) {
  std::vector<kernel::TaskId> left;
  {
    // Under the walk lock, so that a give-back cannot hand a CPU back between the reading of the
    // isolated CPUs here and the writes.
    std::lock_guard<PiMutex> walk(walkMu);
    // The escapes are choices of their own; taken first, so the corrections remember what the
    // tasks asked.
    takeChoicesNoLock();
    const cpuSet cpus = isolated();
    for (const kernel::TaskId& t : tasks) {
      if (!budget.Admit(t.tid, ClockNs(CLOCK_MONOTONIC), ClockNs(CLOCK_THREAD_CPUTIME_ID))) {
        left.push_back(t);
        continue;
      }
      bool corrected = updateListedTask(ops, roots.proc, cpus, t, Direction::Remove, &masks);
      observer->EscapeEvent(corrected);
    }
  }
  if (!left.empty()) leave(left, ClockNs(CLOCK_MONOTONIC));
  if (budget.Spent()) {
    // Until the thread has CPU time again the host has it; reports wait in the kernel's buffer.
    const uint64_t end = budget.ResumeAt();
    const timespec until{.tv_sec = static_cast<time_t>(end / 1000000000u),
                         .tv_nsec = static_cast<long>(end % 1000000000u)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
}

void Enforcer::leave(const std::vector<kernel::TaskId>& tasks, uint64_t nowNs) {
  const uint64_t until = nowNs + budget.HoldNs();
  std::vector<pid_t> tids;
  {
    std::lock_guard<std::mutex> g(deferMu);
    for (const kernel::TaskId& t : tasks) {
      deferred[t.tid] = {.task = t, .untilNs = until};
      storm.Left(t.tid);
      tids.push_back(t.tid);
    }
  }
  kernelTasks->HoldBack(tids, until);
  for (size_t i = 0; i < tasks.size(); i++) observer->EscapeEvent(false);
  observer->EscapesLeft(tasks.size());
}

void Enforcer::CorrectDeferred() {
  if (kernelTasks == nullptr) return;
  std::vector<kernel::TaskId> todo;
  {
    std::lock_guard<std::mutex> g(deferMu);
    const uint64_t now = ClockNs(CLOCK_MONOTONIC);
    for (auto it = deferred.begin(); it != deferred.end();) {
      todo.push_back(it->second.task);
      // Reported again from now on; corrected once more, for what it did while held back.
      it = it->second.untilNs <= now ? deferred.erase(it) : std::next(it);
    }
    const kernel::HeldReports held = kernelTasks->TakeHeld();
    uint64_t n = held.unnamed;
    storm.Held(held.unnamed);
    for (const auto& [tid, count] : held.byTask) {
      storm.Left(tid, count);
      n += count;
    }
    if (n > 0) observer->EscapesLeft(n);
    logStormNoLock(std::chrono::steady_clock::now());
  }
  if (todo.empty()) return;
  std::lock_guard<PiMutex> walk(walkMu);
  takeChoicesNoLock();
  const cpuSet cpus = isolated();
  for (const kernel::TaskId& t : todo) {
    (void)updateListedTask(ops, roots.proc, cpus, t, Direction::Remove, &masks);
  }
}

void Enforcer::logStormNoLock(std::chrono::steady_clock::time_point now) {
  if (storm.Total() == 0 || now - stormSaid < kStormLogInterval) return;
  const auto [tid, times] = storm.Busiest();
  std::string who;
  if (tid > 0) {
    Result<std::string> comm = ReadFile(roots.proc + "/" + std::to_string(tid) + "/comm");
    who = "; task " + std::to_string(tid) + " (" +
          (comm.Ok() ? TrimSpace(comm.Value()) : std::string("gone")) + ") escaped most, " +
          std::to_string(times) + " times";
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
      if (Error err = raisePriority(escapePriority); err) {
        log::Warnf("the escape thread stays an ordinary thread: %s", err.Message().c_str());
      } else {
        log::Infof("escapes are corrected at real-time priority %d", escapePriority);
      }
    }
    kernelTasks->RunEvents({
        .escapes = [this](const std::vector<kernel::TaskId>& t) { CorrectEscapes(t); },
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
