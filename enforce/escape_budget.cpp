#include "enforce/escape_budget.h"

#include <algorithm>

namespace tarvi::enforce {

bool EscapeBudget::Admit(pid_t tid, uint64_t nowNs, uint64_t cpuNs) {
  if (!started || nowNs >= windowStart + limits.windowNs) {
    // Windows keep their phase, so a window's end is known in advance.
    windowStart = started ? nowNs - (nowNs - windowStart) % limits.windowNs : nowNs;
    cpuAtStart = cpuNs;
    started = true;
    spent = false;
    corrected.clear();
  }
  spent = cpuNs - cpuAtStart >= limits.cpuNs;
  if (spent) return false;
  uint32_t& n = corrected[tid];
  if (n >= limits.perTask) return false;
  n++;
  return true;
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
