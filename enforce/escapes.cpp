// The escapes the kernel reports, corrected at once on a thread of their own.
#include "enforce/enforcer.h"

#include <sched.h>

#include <cerrno>

#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/threads.h"

namespace tarvi::enforce {
namespace {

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

void Enforcer::CorrectEscape(kernel::TaskId t) {
  // Under the walk lock, so that a give-back cannot hand a CPU back between the reading of the
  // isolated CPUs here and the write.
  std::lock_guard<PiMutex> walk(walkMu);
  // The escape is a choice of its own; taken first, so the correction remembers what it asked.
  takeChoicesNoLock();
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
