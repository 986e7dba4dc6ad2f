/*
 * Takes the daemon's signals synchronously in one thread and hands them on through state guarded
 * by mu: stop signals through a queue, dump requests through a single flag. BlockDaemonSignals has
 * to come before any thread is made, Start after it.
 */
#include "cmd/tarvicd/signals.h"

#include <signal.h>

#include <cerrno>

namespace tarvi::tarvicd {
namespace {

sigset_t daemonSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void SignalRouter::BlockDaemonSignals() {
  sigset_t set = daemonSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalRouter::Start() {
  taker = std::thread([this] { takeSignals(); });
  taker.detach();  // lives until the process exits
}

void SignalRouter::takeSignals() {
  sigset_t set = daemonSignals();
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR: a stack capture request interrupted the wait
    std::lock_guard<std::mutex> g(mu);
    if (sig == SIGUSR1) {
      // Requests arriving while the flag is set merge into one.
      if (dumpFn && !dumpPending) dumpPending = true;
    } else if (stopQueue.size() < kStopCapacity) {
      stopQueue.push_back(sig);
    }
    // WaitStop and runDumps wait on the same condition variable for different things; waking just
    // one could pick the wrong waiter.
    cv.notify_all();
  }
}

int SignalRouter::WaitStop() {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [this] { return !stopQueue.empty(); });
  int sig = stopQueue.front();
  stopQueue.pop_front();
  return sig;
}

void SignalRouter::SetupDumpStackTrap(std::function<void()> dump) {
  {
    std::lock_guard<std::mutex> g(mu);
    dumpFn = std::move(dump);
  }
  dumper = std::thread([this] { runDumps(); });
  dumper.detach();
}

void SignalRouter::runDumps() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [this] { return dumpPending; });
      dumpPending = false;  // taken: one more request may now wait while this one runs
      // Copied so that the dump runs without the lock; otherwise a long dump would hold up stop
      // signals.
      fn = dumpFn;
    }
    fn();
  }
}

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return "signal";
  }
}

}  // namespace tarvi::tarvicd
