#include "enforce/escape_budget.h"

#include <gtest/gtest.h>

namespace tarvi::enforce {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(EscapeBudget, OneTaskIsCorrectedAtMostPerTaskTimesAWindow) {
  EscapeBudget b({.windowNs = 100 * kMs, .cpuNs = 5 * kMs, .burstNs = 20 * kMs, .perTask = 3});
  for (int i = 0; i < 3; i++) EXPECT_EQ(Admission::Correct, b.Admit(7, 7, 10 * kMs + i, 0));
  EXPECT_EQ(Admission::Repeating, b.Admit(7, 7, 20 * kMs, 0));
  EXPECT_EQ(Admission::Correct, b.Admit(8, 8, 20 * kMs, 0));  // another task is not held up
  EXPECT_FALSE(b.Spent());
  // A window later it starts anew.
  EXPECT_EQ(Admission::Repeating, b.Admit(7, 7, 109 * kMs, 0));
  EXPECT_EQ(Admission::Correct, b.Admit(7, 7, 110 * kMs, 0));
}

TEST(EscapeBudget, TheThreadsCpuTimeComesAtItsRateAfterABurst) {
  EscapeBudget b({.windowNs = 100 * kMs,
                  .cpuNs = 5 * kMs,
                  .burstNs = 20 * kMs,
                  .perTask = 100,
                  .maxChargeNs = 50 * kMs});
  EXPECT_EQ(Admission::Correct, b.Admit(1, 1, 0, 1000 * kMs));  // the time before the first report does not count
  EXPECT_EQ(Admission::Correct, b.Admit(2, 2, 0, 1019 * kMs));  // a burst of 19 ms after a quiet time
  EXPECT_EQ(Admission::Spent, b.Admit(3, 3, 0, 1021 * kMs));
  EXPECT_TRUE(b.Spent());
  // 1 ms overdrawn: 5 ms a window bring it back after 20 ms.
  EXPECT_EQ(b.ResumeAt(), 20 * kMs + 20);
  EXPECT_EQ(Admission::Spent, b.Admit(3, 3, 20 * kMs, 1021 * kMs));
  EXPECT_EQ(Admission::Correct, b.Admit(3, 3, 21 * kMs, 1021 * kMs));
  EXPECT_FALSE(b.Spent());
  // A long quiet time saves up no more than the burst.
  EXPECT_EQ(Admission::Correct, b.Admit(4, 4, 10000 * kMs, 1021 * kMs));
  EXPECT_EQ(Admission::Correct, b.Admit(5, 5, 10000 * kMs, 1040 * kMs));
  EXPECT_EQ(Admission::Spent, b.Admit(6, 6, 10000 * kMs, 1042 * kMs));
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

TEST(EscapeBudget, AStalledCorrectionIsChargedAtMostTheCap) {
  EscapeBudget b({.windowNs = 100 * kMs, .cpuNs = 5 * kMs, .burstNs = 20 * kMs, .perTask = 100});
  EXPECT_EQ(Admission::Correct, b.Admit(1, 1, 0, 0));
  EXPECT_EQ(Admission::Correct, b.Admit(2, 2, 0, 30 * kMs));  // 30 ms "used" by one correction: 2 ms charged
  EXPECT_EQ(Admission::Correct, b.Admit(3, 3, 0, 31 * kMs));
}

TEST(EscapeBudget, ThreadsOfOneProcessStormTogether) {
  EscapeBudget b({.windowNs = 100 * kMs, .perTask = 8, .perProcess = 4});
  // Four threads escaping once each are corrected; the process's fifth report is a storm,
  // whichever thread it names, and another process is not held up.
  for (pid_t tid = 11; tid <= 14; tid++) EXPECT_EQ(Admission::Correct, b.Admit(10, tid, 0, 0));
  EXPECT_EQ(Admission::Repeating, b.Admit(10, 15, 1, 0));
  EXPECT_EQ(Admission::Correct, b.Admit(20, 21, 1, 0));
  EXPECT_EQ(Admission::Correct, b.Admit(10, 16, 100 * kMs, 0));  // a window later
}

TEST(EscapeBudget, TimeBetweenReportsIsChargedToo) {
  // Reading the reports, and what else the thread does between two of them, is its CPU time as
  // much as the corrections are.
  EscapeBudget b({.windowNs = 100 * kMs, .cpuNs = 5 * kMs, .burstNs = 20 * kMs, .perTask = 100});
  EXPECT_EQ(Admission::Correct, b.Admit(1, 1, 0, 0));
  for (int i = 1; i <= 12; i++) b.Charge(0, i * 2 * kMs);  // batches that corrected nothing
  EXPECT_TRUE(b.Spent());
  EXPECT_EQ(Admission::Spent, b.Admit(2, 2, 0, 24 * kMs));
  EXPECT_GT(b.ResumeAt(), 0u);
}

}  // namespace
}  // namespace tarvi::enforce
