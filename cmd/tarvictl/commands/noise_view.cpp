#include "cmd/tarvictl/commands/noise_view.h"

#include <algorithm>
#include <cstdio>

namespace tarvi::tarvictl::commands {
namespace {

constexpr size_t kContainer = NoiseKindIndex(NoiseKind::Container);

// The figures of `now` less those of `base` (none: since the record).
NoiseCells cells(const client::CpuNoise& now, const client::CpuNoise* base) {
  auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  uint64_t elapsed = base ? less(now.elapsedNs, base->elapsedNs) : now.elapsedNs;
  uint64_t held = base ? less(now.nanos[kContainer], base->nanos[kContainer])
                       : now.nanos[kContainer];
  NoiseCells c;
  // The kernel settles the running task's time at the reading; a share can pass 1 by a hair.
  c.share = elapsed == 0 ? 0 : std::min(1.0, static_cast<double>(held) / elapsed);
  for (size_t k = 0; k < c.switches.size(); k++) {
    c.switches[k] = base ? less(now.switches[k], base->switches[k]) : now.switches[k];
  }
  return c;
}

}  // namespace

std::map<uint32_t, NoiseCells> SinceRecords(const std::vector<client::CpuNoise>& now) {
  return Interval({}, now);
}

std::map<uint32_t, NoiseCells> Interval(const std::vector<client::CpuNoise>& before,
                                        const std::vector<client::CpuNoise>& now) {
  std::map<uint32_t, const client::CpuNoise*> prev;
  for (const client::CpuNoise& b : before) prev[b.cpu] = &b;
  std::map<uint32_t, NoiseCells> out;
  for (const client::CpuNoise& n : now) {
    auto p = prev.find(n.cpu);
    // The same record still holds it when it has been held for longer since.
    bool same = p != prev.end() && p->second->containerId == n.containerId &&
                p->second->elapsedNs <= n.elapsedNs;
    out[n.cpu] = cells(n, same ? p->second : nullptr);
  }
  return out;
}

std::string ShareText(double share) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100 * share);
  return buf;
}

}  // namespace tarvi::tarvictl::commands
