#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>

// How much the escape thread, at real-time priority, may take from the host: a task that
// escapes again and again, or more escapes than the thread may correct, are left to the
// ordinary passes instead.
namespace tarvi::enforce {

/// The escape thread's limits.
struct BudgetLimits {
  uint64_t windowNs = 100'000'000;  // the window of perTask, and of cpuNs's rate
  uint64_t cpuNs = 5'000'000;       // the thread's CPU time a window brings (5 %)
  uint64_t burstNs = 20'000'000;    // the CPU time it may have saved up
  uint32_t perTask = 8;             // corrections of one task in one window
  uint32_t perProcess = 16;         // reports of one process's tasks in one window
  uint64_t holdNs = 1'000'000'000;  // how long the kernel holds back a task left to the passes
  // The most one report is charged: a correction takes about 0.1 ms, so a longer one was
  // stalled (a hypervisor's stolen time counts as the thread's), not working.
  uint64_t maxChargeNs = 2'000'000;
};

/// What becomes of one report.
enum class Admission {
  Correct,    // corrected now
  Spent,      // the thread's CPU time is spent: left to the passes
  Repeating,  // the task, or its process, escapes again and again: a storm
};

/// Decides report by report whether the escape thread corrects a task now: its CPU time comes
/// at cpuNs a window, up to burstNs saved, so that over time it takes at most that share of one
/// CPU while a burst of escapes after a quiet time is corrected at once. Every CPU time the
/// thread used is charged, not only its corrections. Used by one thread.
class EscapeBudget {
 public:
  explicit EscapeBudget(BudgetLimits limits = {}) : limits(limits) {}

  /// What becomes of a report of task `tid` of process `pid`, at monotonic `nowNs`, the thread
  /// having used `cpuNs` of CPU time in all: Repeating once the task was corrected perTask times
  /// in the window or its process reported more than perProcess times, else Spent once the CPU
  /// time is spent.
  Admission Admit(pid_t pid, pid_t tid, uint64_t nowNs, uint64_t cpuNs);
  /// Charges the CPU time the thread used since the last Admit or Charge (reading reports, and
  /// whatever else it did between two reports), `cpuNs` in all, at `nowNs`.
  void Charge(uint64_t nowNs, uint64_t cpuNs);
  /// Whether the CPU time was spent at the last Admit.
  bool Spent() const { return credit <= 0; }
  /// How long a task left to the passes is held back.
  uint64_t HoldNs() const { return limits.holdNs; }
  /// When, after the last Admit or Charge, the thread has CPU time again (monotonic ns), at most
  /// a window later: a thread that sleeps till then still stops within a window.
  uint64_t ResumeAt() const;

 private:
  const BudgetLimits limits;
  bool started = false;
  int64_t credit = 0;  // CPU time left, ns; negative: overdrawn
  uint64_t lastNow = 0;
  uint64_t lastCpu = 0;
  uint64_t windowStart = 0;
  // Brings in what the time since the last call earned and charges the CPU time used since.
  void account(uint64_t nowNs, uint64_t cpuNs);

  std::unordered_map<pid_t, uint32_t> corrected;  // this window's corrections, by task
  std::unordered_map<pid_t, uint32_t> reported;   // this window's reports, by process
};

/// The escapes left to the ordinary passes since it was last told, and the task that escaped
/// most.
class StormTally {
 public:
  /// `n` escapes of task `tid` were left to the passes.
  void Left(pid_t tid, uint64_t n = 1);
  /// Escapes held back by the kernel, no task named.
  void Held(uint64_t n) { total += n; }
  /// A storming process was fenced.
  void Fenced() { fenced++; }
  /// How many in all.
  uint64_t Total() const { return total; }
  /// How many processes were fenced.
  uint64_t FencedTotal() const { return fenced; }
  /// The task left most often, and how often; {0, 0} when none was named.
  std::pair<pid_t, uint64_t> Busiest() const;
  /// Starts counting anew.
  void Clear();

 private:
  uint64_t total = 0;
  uint64_t fenced = 0;
  std::map<pid_t, uint64_t> byTask;
};

/// Keeps the passes over every task that the escape thread asks for to a tenth of the time,
/// allowing bursts of up to 100 ms of passes. Not thread-safe.
class PassPacer {
 public:
  using clock = std::chrono::steady_clock;
  /// A pass ran from `start` to `end`.
  void Ran(clock::time_point start, clock::time_point end);
  /// When the next pass may start (in the past: now).
  clock::time_point Next() const;

 private:
  static constexpr clock::duration kBurst = std::chrono::milliseconds(100);
  clock::duration credit = kBurst;  // pass time available at `at`
  clock::time_point at{};
};

}  // namespace tarvi::enforce
