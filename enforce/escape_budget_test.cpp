#include "enforce/escape_budget.h"

#include <gtest/gtest.h>

namespace tarvi::enforce {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(EscapeBudget, OneTaskIsCorrectedAtMostPerTaskTimesAWindow) {
  EscapeBudget b({.windowNs = 100 * kMs, .cpuNs = 5 * kMs, .perTask = 3});
  for (int i = 0; i < 3; i++) EXPECT_TRUE(b.Admit(7, 10 * kMs + i, 0));
  EXPECT_FALSE(b.Admit(7, 20 * kMs, 0));
  EXPECT_TRUE(b.Admit(8, 20 * kMs, 0));  // another task is not held up
  EXPECT_FALSE(b.Spent());
  // The next window starts anew, keeping the windows' phase.
  EXPECT_TRUE(b.Admit(7, 110 * kMs, 0));
  EXPECT_EQ(b.WindowEnd(), 210 * kMs);
  EXPECT_TRUE(b.Admit(7, 355 * kMs, 0));
  EXPECT_EQ(b.WindowEnd(), 410 * kMs);
}

TEST(EscapeBudget, TheThreadsCpuTimeBoundsEachWindow) {
  EscapeBudget b({.windowNs = 100 * kMs, .cpuNs = 5 * kMs, .perTask = 100});
  EXPECT_TRUE(b.Admit(1, 0, 1000 * kMs));  // the time before the first window does not count
  EXPECT_TRUE(b.Admit(2, 1 * kMs, 1004 * kMs));
  EXPECT_FALSE(b.Admit(3, 2 * kMs, 1005 * kMs));
  EXPECT_TRUE(b.Spent());
  EXPECT_EQ(b.WindowEnd(), 100 * kMs);
  EXPECT_TRUE(b.Admit(3, 100 * kMs, 1005 * kMs));
  EXPECT_FALSE(b.Spent());
}

TEST(StormTally, CountsEveryEscapeAndNamesTheBusiestTask) {
  StormTally t;
  EXPECT_EQ(t.Busiest(), (std::pair<pid_t, uint64_t>{0, 0}));
  t.Left(5);
  t.Left(9, 3);
  t.Left(5);
  t.Held(10);
  EXPECT_EQ(t.Total(), 15u);
  EXPECT_EQ(t.Busiest(), (std::pair<pid_t, uint64_t>{9, 3}));
  t.Clear();
  EXPECT_EQ(t.Total(), 0u);
  EXPECT_EQ(t.Busiest(), (std::pair<pid_t, uint64_t>{0, 0}));
}

TEST(PassPacer, PassesGetATenthOfTheTimeAfterABurst) {
  using std::chrono::milliseconds;
  const PassPacer::clock::time_point t0 = PassPacer::clock::now();
  PassPacer p;
  EXPECT_LE(p.Next(), t0);
  p.Ran(t0, t0 + milliseconds(50));
  EXPECT_EQ(p.Next(), t0 + milliseconds(50));  // within the burst: at once
  p.Ran(t0 + milliseconds(50), t0 + milliseconds(130));
  EXPECT_EQ(p.Next(), t0 + milliseconds(430));  // 30 ms over: ten times that
  p.Ran(t0 + milliseconds(430), t0 + milliseconds(440));
  EXPECT_EQ(p.Next(), t0 + milliseconds(540));
  // Idle time gives the burst back, no more.
  p.Ran(t0 + milliseconds(10540), t0 + milliseconds(10640));
  EXPECT_EQ(p.Next(), t0 + milliseconds(10640));
}

}  // namespace
}  // namespace tarvi::enforce
