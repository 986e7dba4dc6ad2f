#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvi::tarvicd {

/// Routes SIGTERM and SIGINT to the stop queue and SIGUSR1 to the dump task. The signals stay
/// blocked in every thread and are taken by one thread of its own, so no work runs in a handler.
class SignalRouter {
 public:
  /// Blocks SIGTERM, SIGINT and SIGUSR1 in the calling thread. Call first in main: threads made
  /// later inherit the mask, so the signals never end the process behind the router's back.
  static void BlockDaemonSignals();

  /// Starts the thread that takes the blocked signals. Stop signals that arrived earlier are
  /// still pending and land in the stop queue.
  void Start();
  /// Blocks until a stop signal is in the queue and takes it; returns its number.
  int WaitStop();
  /// From now on each SIGUSR1 runs `dump` on the dump task, one at a time; while one runs, one
  /// more request waits and any further ones are dropped. SIGUSR1 before this is ignored.
  void SetupDumpStackTrap(std::function<void()> dump);

  static constexpr size_t kStopCapacity = 2048;

 private:
  void takeSignals();
  void runDumps();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> stopQueue;
  bool dumpPending = false;
  std::function<void()> dumpFn;
  std::thread taker, dumper;
};

/// The description of a stop signal: "terminated" for SIGTERM, "interrupt" for SIGINT.
const char* SignalDescription(int sig);

}  // namespace tarvi::tarvicd
