// Loads the real noise programs into the running kernel (the verifier must accept them) and
// checks what they count while this test sleeps on every CPU. Changes no mask.
#include "kernel/bpf_noise.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "utils/cgroup_layout.h"

namespace tarvi::kernel {
namespace {

class BpfNoise : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    Result<std::unique_ptr<NoiseSource>> r = OpenBpfNoiseSource(Roots{});
#ifdef TARVI_HAVE_BPF_NOISE
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
#else
    if (!r.Ok()) GTEST_SKIP() << r.Err().Message();
#endif
    src = r.TakeValue();
  }

  // Watches every CPU for `holder` while this thread sleeps and wakes many times; the sums.
  CpuCounters countWhileSleeping(uint32_t holder) {
    Result<std::vector<CpuCounters>> before = src->Read();
    EXPECT_TRUE(before.Ok());
    std::map<uint32_t, CpuWatch> all;
    for (uint32_t c = 0; c < before.Value().size(); c++) all[c] = {holder, src->Now()};
    src->Watch(all);
    for (int i = 0; i < 200; i++) std::this_thread::sleep_for(std::chrono::microseconds(500));
    src->Watch({});
    Result<std::vector<CpuCounters>> after = src->Read();
    EXPECT_TRUE(after.Ok());
    CpuCounters sum;
    for (size_t c = 0; c < after.Value().size(); c++) {
      const CpuCounters &a = after.Value()[c], &b = before.Value()[c];
      for (size_t k = 0; k < kNoiseKinds; k++) {
        sum.switches[k] += a.switches[k] - b.switches[k];
        sum.nanos[k] += a.nanos[k] - b.nanos[k];
      }
      sum.irqs += a.irqs - b.irqs;
      sum.softirqs += a.softirqs - b.softirqs;
    }
    return sum;
  }

  std::unique_ptr<NoiseSource> src;
};

// The BPF links this process holds: the noise programs attached, when it holds none else.
int ownLinks() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Roots{}.proc + "/self/fd", ec)) {
    std::error_code rec;
    if (std::filesystem::read_symlink(e.path(), rec).string() == "anon_inode:bpf_link") n++;
  }
  return n;
}

TEST_F(BpfNoise, CountsOnlyWatchedCpusByKind) {
  const size_t other = NoiseKindIndex(NoiseKind::Other);
  const size_t container = NoiseKindIndex(NoiseKind::Container);
  // No container cgroups: this thread is a task the daemon sees.
  CpuCounters seen = countWhileSleeping(1);
  EXPECT_GE(seen.switches[other], 100u);
  EXPECT_GT(seen.nanos[other], 0u);
  EXPECT_EQ(seen.switches[container], 0u);
  EXPECT_GT(seen.softirqs, 0u) << "each wake-up of a sleep is a timer softirq";

  // This process's own unified cgroup made the container of record 1.
  const std::string unified = DetectCgroupLayout(Roots{}).unified;
  if (unified.empty()) GTEST_SKIP() << "no unified cgroup hierarchy";
  std::ifstream f("/proc/self/cgroup");
  std::string line, own;
  while (std::getline(f, line)) {
    if (line.rfind("0::", 0) == 0) own = line.substr(3);
  }
  struct stat st;
  ASSERT_EQ(::stat((unified + own).c_str(), &st), 0) << unified + own;
  ASSERT_FALSE(src->SetContainerCgroups({{st.st_ino, 1}}));
  EXPECT_GE(countWhileSleeping(1).switches[container], 100u);
  // The same cgroups for another record count as theirs, not the holder's.
  EXPECT_EQ(countWhileSleeping(2).switches[container], 0u);

  // Nothing watched: nothing counted.
  Result<std::vector<CpuCounters>> a = src->Read();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Result<std::vector<CpuCounters>> b = src->Read();
  ASSERT_TRUE(a.Ok() && b.Ok());
  for (size_t c = 0; c < a.Value().size(); c++) {
    EXPECT_EQ(a.Value()[c].switches, b.Value()[c].switches) << "cpu " << c;
  }
}

TEST_F(BpfNoise, ProgramsAreAttachedOnlyWhileACpuIsWatched) {
  EXPECT_EQ(ownLinks(), 0) << "loaded, not attached";
  src->Watch({{0, {1, src->Now()}}});
  EXPECT_EQ(ownLinks(), 3);
  src->Watch({{0, {1, src->Now()}}, {1, {2, src->Now()}}});
  EXPECT_EQ(ownLinks(), 3);
  src->Watch({});
  EXPECT_EQ(ownLinks(), 0);

  // No room for a link: the failure is logged and nothing is watched, until a later try.
  testsupport::LogCapture log;
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  src->Watch({{0, {1, src->Now()}}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(ownLinks(), 0);
  EXPECT_NE(log.Text().find("noise on isolated cpus is not counted: attach the sched_switch "
                            "tracepoint"),
            std::string::npos)
      << log.Text();
  src->Watch({{0, {1, src->Now()}}});
  EXPECT_EQ(ownLinks(), 3);
  src->Watch({});
}

// A task that runs when its CPU starts being watched counts from then, once the CPU's first
// event shows what runs: here this thread, spinning until an interrupt or softirq comes.
TEST_F(BpfNoise, TheTaskRunningWhenTheWatchBeginsCountsFromThen) {
  for (int attempt = 0; attempt < 20; attempt++) {
    const int cpu = ::sched_getcpu();
    ASSERT_GE(cpu, 0);
    const uint32_t c = static_cast<uint32_t>(cpu);
    const uint64_t since = src->Now();
    src->Watch({{c, {1, since}}});
    const uint64_t watching = src->Now();
    Result<std::vector<CpuCounters>> r = src->Read();
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    const uint64_t events = r.Value()[c].irqs + r.Value()[c].softirqs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (r.Ok() && r.Value()[c].irqs + r.Value()[c].softirqs == events &&
           std::chrono::steady_clock::now() < deadline) {
      r = src->Read();
    }
    const bool stayed = ::sched_getcpu() == cpu;
    src->Watch({});
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    const CpuCounters& got = r.Value()[c];
    // A switch on the CPU (this thread preempted or moved) judges the running task the usual
    // way; only a watch without one shows what the first event judged.
    if (!stayed || got.irqs + got.softirqs == events) continue;
    if (got.running && got.runningSince > watching) continue;
    SCOPED_TRACE("cpu " + std::to_string(cpu));
    ASSERT_TRUE(got.running) << "the running task was not judged at the first event";
    EXPECT_EQ(got.runningKind, NoiseKind::Other);
    EXPECT_GE(got.runningSince, since) << "counted from before the watch";
    EXPECT_LE(got.runningSince, watching);
    return;
  }
  GTEST_SKIP() << "this thread never saw an event on its CPU without a switch";
}

}  // namespace
}  // namespace tarvi::kernel
