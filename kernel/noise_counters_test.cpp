#include "kernel/noise_counters.h"

#include <gtest/gtest.h>

namespace tarvi::kernel {
namespace {

// One CPU's record as the program leaves it between updates: another task counted, an own one
// running since 5000, counting begun at 4000.
tarvi_noise_cpu settled() {
  tarvi_noise_cpu k{};
  k.done = k.begun = 7;
  k.switches[TARVI_NOISE_OTHER] = 3;
  k.switches[TARVI_NOISE_CONTAINER] = 1;
  k.nanos[TARVI_NOISE_OTHER] = 900;
  k.irqs = 2;
  k.softirqs = 5;
  k.running_since = 5000;
  k.running_kind = TARVI_NOISE_CONTAINER;
  return k;
}

TEST(NoiseCounters, TheRunningTaskCountsOnlyFromAWholeCopyJudgedForThisCounting) {
  // A switch away from the container task at 6000 as the reader's copy sees it halfway: the
  // slice is in the sums already, the running task not yet moved on.
  tarvi_noise_cpu torn = settled();
  torn.begun = 8;
  torn.nanos[TARVI_NOISE_CONTAINER] += 1000;
  // An interrupt's update nested in a softirq's, the interrupt's done.
  tarvi_noise_cpu nested = settled();
  nested.begun = 9;
  nested.done = 8;
  tarvi_noise_cpu idle = settled();
  idle.running_kind = TARVI_NOISE_IDLE;
  struct Row {
    const char* name;
    tarvi_noise_cpu k;
    uint64_t since;
    bool whole;
    bool running;
  };
  const Row rows[] = {
      {.name = "whole", .k = settled(), .since = 4000, .whole = true, .running = true},
      {.name = "judged as counting began", .k = settled(), .since = 5000, .whole = true,
       .running = true},
      {.name = "torn by a switch", .k = torn, .since = 4000, .whole = false, .running = false},
      {.name = "torn by nested updates", .k = nested, .since = 4000, .whole = false,
       .running = false},
      {.name = "judged before counting began", .k = settled(), .since = 5001, .whole = true,
       .running = false},
      {.name = "idle", .k = idle, .since = 4000, .whole = true, .running = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WholeCopy(row.k), row.whole);
    CpuCounters c = FromKernel(row.k, row.since);
    EXPECT_EQ(c.running, row.running);
    EXPECT_EQ(c.running && c.runningKind == NoiseKind::Container, row.running);
    EXPECT_EQ(c.runningSince, 5000u);
    EXPECT_EQ(c.nanos[NoiseKindIndex(NoiseKind::Other)], 900u);
    EXPECT_EQ(c.switches, (std::array<uint64_t, kNoiseKinds>{1, 0, 3, 0}));
    EXPECT_EQ(c.irqs, 2u);
    EXPECT_EQ(c.softirqs, 5u);
  }
  // Settled at 6000, the torn copy counts the container's slice once.
  CpuCounters c = FromKernel(torn, 4000);
  const uint64_t ns = c.nanos[NoiseKindIndex(NoiseKind::Container)] +
                      (c.running ? 6000 - c.runningSince : 0);
  EXPECT_EQ(ns, 1000u);
}

}  // namespace
}  // namespace tarvi::kernel
