/*
 * Plain arithmetic on one CPU's figures, without state, from which the tracker settles a reading,
 * merges it with earlier ones and takes off a baseline.
 */
#include "noise/figures.h"

#include <algorithm>

namespace tarvi::noise {

Figures Settle(const kernel::CpuCounters& c, std::optional<uint64_t> since, uint64_t now) {
  Figures f{.switches = c.switches, .nanos = c.nanos, .irqs = c.irqs, .softirqs = c.softirqs};
  // The last test keeps the unsigned difference from wrapping: with runningSince 1000 and now 999
  // nothing is added.
  if (since && c.running && c.runningSince >= *since && now > c.runningSince) {
    f.nanos[NoiseKindIndex(c.runningKind)] += now - c.runningSince;
  }
  return f;
}

Figures Max(const Figures& a, const Figures& b) {
  Figures f;
  for (size_t k = 0; k < kNoiseKinds; k++) {
    f.switches[k] = std::max(a.switches[k], b.switches[k]);
    f.nanos[k] = std::max(a.nanos[k], b.nanos[k]);
  }
  f.irqs = std::max(a.irqs, b.irqs);
  f.softirqs = std::max(a.softirqs, b.softirqs);
  return f;
}

Figures Minus(const Figures& a, const Figures& b) {
  // Stops at zero where unsigned subtraction would wrap: 100 less 150 gives 0.
  auto less = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
  Figures f;
  for (size_t k = 0; k < kNoiseKinds; k++) {
    f.switches[k] = less(a.switches[k], b.switches[k]);
    f.nanos[k] = less(a.nanos[k], b.nanos[k]);
  }
  f.irqs = less(a.irqs, b.irqs);
  f.softirqs = less(a.softirqs, b.softirqs);
  return f;
}

}  // namespace tarvi::noise
