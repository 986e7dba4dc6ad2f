#include "enforce/escape_budget.h"

#include <algorithm>

namespace tarvi::enforce {

bool EscapeBudget::Admit(pid_t tid, uint64_t nowNs, uint64_t cpuNs) {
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
  }
  if (credit <= 0) return false;
  uint32_t& n = corrected[tid];
  if (n >= limits.perTask) return false;
  n++;
  return true;
}

uint64_t EscapeBudget::ResumeAt() const {
  if (credit > 0) return lastNow;
  // Back above zero once the rate has brought the overdraft in.
  return lastNow + static_cast<uint64_t>(static_cast<double>(1 - credit) *
                                         static_cast<double>(limits.windowNs) /
                                         static_cast<double>(limits.cpuNs));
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
