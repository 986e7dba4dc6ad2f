#include "enforce/escape_budget.h"

#include <algorithm>

namespace tarvi::enforce {

void EscapeBudget::account(uint64_t nowNs, uint64_t cpuNs) {
  if (!started) {
    started = true;
    credit = static_cast<int64_t>(limits.burstNs);
    lastNow = windowStart = nowNs;
    lastCpu = cpuNs;
  }
  // What the time since brought, less what the thread used since.
  const double earned = static_cast<double>(nowNs - lastNow) * static_cast<double>(limits.cpuNs) /
                        static_cast<double>(limits.windowNs);
  credit = static_cast<int64_t>(
      std::min(static_cast<double>(limits.burstNs), static_cast<double>(credit) + earned));
  credit -= static_cast<int64_t>(std::min(cpuNs - lastCpu, limits.maxChargeNs));
  lastNow = nowNs;
  lastCpu = cpuNs;
  if (nowNs >= windowStart + limits.windowNs) {
    windowStart = nowNs;
    corrected.clear();
    reported.clear();
  }
}

Admission EscapeBudget::Admit(pid_t pid, pid_t tid, uint64_t nowNs, uint64_t cpuNs) {
  account(nowNs, cpuNs);
  uint32_t& n = corrected[tid];
  // Counted whatever becomes of the report: threads that each escape a few times are one storm
  // when they are one process's.
  if (++reported[pid] > limits.perProcess || n >= limits.perTask) return Admission::Repeating;
  if (credit <= 0) return Admission::Spent;
  n++;
  return Admission::Correct;
}

void EscapeBudget::Charge(uint64_t nowNs, uint64_t cpuNs) { account(nowNs, cpuNs); }

uint64_t EscapeBudget::ResumeAt() const {
  if (credit > 0) return lastNow;
  // Back above zero once the rate has brought the overdraft in.
  const double wait = static_cast<double>(1 - credit) * static_cast<double>(limits.windowNs) /
                      static_cast<double>(limits.cpuNs);
  return lastNow + static_cast<uint64_t>(std::min(wait, static_cast<double>(limits.windowNs)));
}

void StormTally::Left(pid_t tid, uint64_t n) {
  total += n;
  byTask[tid] += n;
}

std::pair<pid_t, uint64_t> StormTally::Busiest() const {
  std::pair<pid_t, uint64_t> best{0, 0};
  for (const auto& [tid, n] : byTask) {
    if (n > best.second) best = {tid, n};
  }
  return best;
}

void StormTally::Clear() {
  total = 0;
  fenced = 0;
  byTask.clear();
}

void PassPacer::Ran(clock::time_point start, clock::time_point end) {
  credit = std::min(kBurst, credit + (start - at) / 10) - (end - start);
  at = end;
}

PassPacer::clock::time_point PassPacer::Next() const {
  return credit >= clock::duration::zero() ? at : at - credit * 10;
}

}  // namespace tarvi::enforce
