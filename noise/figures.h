#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kernel/noise_source.h"
#include "utils/noise_kinds.h"

// What the kernel counted on one CPU, as the daemon reports it: switches and time by kind of
// task, and the interrupts served. Pure arithmetic on the kernel's counters.
namespace tarvi::noise {

/// One CPU's figures.
struct Figures {
  std::array<uint64_t, kNoiseKinds> switches{};  // switches onto the CPU, by kind
  std::array<uint64_t, kNoiseKinds> nanos{};     // time there, by kind
  uint64_t irqs = 0;                             // hardware interrupt handlers run
  uint64_t softirqs = 0;                         // softirqs served
  bool operator==(const Figures&) const = default;
};

/// The counters as of `now`: the running task's time so far goes to its kind when the kernel
/// judged it at or after `since`, the start of the CPU's watch (none: not watched now). A task
/// judged before was judged for another holder; the kernel judges it anew at the CPU's next
/// event and counts it from the start of the watch.
Figures Settle(const kernel::CpuCounters& c, std::optional<uint64_t> since, uint64_t now);

/// Each figure the larger of the two: counters never go back, even when the kernel later drops
/// a running time that an earlier reading had settled.
Figures Max(const Figures& a, const Figures& b);

/// a less b, each figure at least zero.
Figures Minus(const Figures& a, const Figures& b);

}  // namespace tarvi::noise
