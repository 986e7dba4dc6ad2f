/*
 * Checks the figure arithmetic on fixed numbers: when a running task's time is added, and that the
 * larger-of and difference work on each figure by itself.
 */
#include "noise/figures.h"

#include <gtest/gtest.h>

namespace tarvi::noise {
namespace {

TEST(Figures, SettleCountsTheRunningTaskOnlyWhenJudgedForThisWatch) {
  // The running task is of kind Other, the third slot, so only the 30 in nanos may change in the
  // rows below.
  kernel::CpuCounters c{.switches = {1, 2, 3, 4}, .nanos = {10, 20, 30, 40}, .irqs = 5,
                        .softirqs = 6, .runningSince = 1000, .running = true,
                        .runningKind = NoiseKind::Other};
  kernel::CpuCounters idle = c;
  idle.running = false;
  struct Row {
    const char* name;
    kernel::CpuCounters counters;
    std::optional<uint64_t> since;
    uint64_t now;
    std::array<uint64_t, kNoiseKinds> wantNanos;
  };
  // With runningSince 1000, a now of 1500 adds 500 and makes 530, and a now of 1001 makes 31. The
  // second row has since equal to runningSince, which still counts; the other rows each fail one
  // condition and keep 30.
  const Row rows[] = {
      {.name = "running since the watch began", .counters = c, .since = 900, .now = 1500,
       .wantNanos = {10, 20, 530, 40}},
      {.name = "switched in just as the watch began", .counters = c, .since = 1000,
       .now = 1001, .wantNanos = {10, 20, 31, 40}},
      {.name = "switched in before the watch", .counters = c, .since = 1200, .now = 1500,
       .wantNanos = {10, 20, 30, 40}},
      {.name = "not watched now", .counters = c, .since = std::nullopt, .now = 1500,
       .wantNanos = {10, 20, 30, 40}},
      {.name = "idle", .counters = idle, .since = 900, .now = 1500,
       .wantNanos = {10, 20, 30, 40}},
      {.name = "a clock behind the kernel's", .counters = c, .since = 900, .now = 999,
       .wantNanos = {10, 20, 30, 40}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Figures f = Settle(row.counters, row.since, row.now);
    EXPECT_EQ(f.nanos, row.wantNanos);
    // Settling touches time only; switches and interrupts pass through in every row.
    EXPECT_EQ(f.switches, c.switches);
    EXPECT_EQ(f.irqs, 5u);
    EXPECT_EQ(f.softirqs, 6u);
  }
}

TEST(Figures, MaxAndMinusWorkPerFigure) {
  // Neither operand is larger throughout, so picking one whole side would fail.
  Figures a{.switches = {5, 0, 7, 1}, .nanos = {100, 3, 0, 9}, .irqs = 4, .softirqs = 1};
  Figures b{.switches = {2, 1, 7, 0}, .nanos = {150, 1, 2, 9}, .irqs = 1, .softirqs = 3};
  EXPECT_EQ(Max(a, b), (Figures{.switches = {5, 1, 7, 1}, .nanos = {150, 3, 2, 9}, .irqs = 4,
                                .softirqs = 3}));
  EXPECT_EQ(Minus(a, b), (Figures{.switches = {3, 0, 0, 1}, .nanos = {0, 2, 0, 0}, .irqs = 3,
                                  .softirqs = 0}));
}

}  // namespace
}  // namespace tarvi::noise
