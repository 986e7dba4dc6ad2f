/*
 * Checks how ReportedReads logs failing reads, using a fake that returns a chosen errno for chosen
 * threads. Each row repeats one failure many times and expects a single error line, or none for a
 * task that is gone. Results and writes must pass through unchanged.
 */
#include "cpus/affinity_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "testsupport/fake_affinity.h"
#include "testsupport/log_capture.h"

namespace tarvi::cpus {
namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches would count as well.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(ReportedReadsTest, SaysOnceWhatIsNotATaskGone) {
  struct Row {
    const char* name;
    int err;
    std::string wantOnce;  // the one error line; "" for none
  };
  const Row rows[] = {
      {.name = "masks too narrow",
       .err = EINVAL,
       .wantOnce = "level=error msg=\"sched_getaffinity of tid 11 fails: invalid argument; the "
                   "kernel's cpu masks are wider than the 1024 cpus ours hold, and such tasks "
                   "are not moved\""},
      {.name = "another cause",
       .err = EFAULT,
       .wantOnce = "level=error msg=\"sched_getaffinity of tid 11 fails: bad address; such tasks "
                   "are not moved\""},
      {.name = "task gone", .err = ESRCH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture logs;
    testsupport::FakeAffinity fake;
    // Thread 10 stays readable, to show that successful reads are passed on too.
    fake.Add(10, {0, 1});
    for (pid_t tid : {11, 12, 13}) {
      fake.Add(tid, {0, 1});
      fake.FailGet(tid, row.err);
    }
    // A new wrapper for each row, because its flag stays set after the first report.
    ReportedReads reads(fake);
    cpuSet m;
    EXPECT_EQ(reads.Get(10, &m), 0);
    EXPECT_EQ(m, cpuSet::Of({0, 1}));
    // Two rounds over three threads make six failures. Only the very first, for thread 11, may
    // appear at error level, which is why the expected texts name tid 11.
    for (int round = 0; round < 2; round++) {
      for (pid_t tid : {11, 12, 13}) EXPECT_EQ(reads.Get(tid, &m), row.err);
    }
    EXPECT_EQ(reads.Set(10, cpuSet::Of({0})), 0);
    EXPECT_EQ(fake.Cpus(10), (std::vector<uint32_t>{0}));
    const std::string text = logs.Text();
    EXPECT_EQ(count(text, "level=error"), row.wantOnce.empty() ? 0u : 1u) << text;
    if (!row.wantOnce.empty()) {
      EXPECT_NE(text.find(row.wantOnce), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tarvi::cpus
