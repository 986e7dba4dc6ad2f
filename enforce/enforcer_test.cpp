// The enforcement on its own, over a fixture proc tree and fake masks: the table is a set of CPUs
// the test holds, the kernel a fake TaskSource whose listings replace the reading of /proc, never
// the per-task protocol.
#include "enforce/enforcer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "cpus/cpu_list.h"
#include "cpus/task_flags.h"
#include "inspect/irq_table.h"
#include "inspect/own_masks.h"
#include "irq/steering.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fake_procs.h"
#include "testsupport/fake_tasks.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::enforce {
namespace {

using testsupport::AddProcess;
using testsupport::FakeAffinity;
using testsupport::FakeTasks;
using testsupport::FixtureTree;
using Cpus = std::vector<uint32_t>;
using namespace std::chrono_literals;

// Counts what the enforcement reports.
struct Counts : Observer {
  std::atomic<int> kernelPasses{0}, procPasses{0}, events{0}, corrected{0}, steerings{0};
  std::atomic<uint64_t> lost{0}, left{0};
  void PassDone(PassSource s) override { (s == PassSource::Kernel ? kernelPasses : procPasses)++; }
  void EscapeEvent(bool c) override {
    events++;
    if (c) corrected++;
  }
  void EventsLost(uint64_t n) override { lost += n; }
  void EscapesLeft(uint64_t n) override { left += n; }
  std::atomic<int> fenced{0};
  void StormFenced(const std::string&) override { fenced++; }
  void IrqsSteered(uint64_t, uint64_t) override { steerings++; }
};

// An enforcer over a fixture tree, with the kernel's listing (unless `withKernel` is false) and
// interrupts to steer; `held` stands for the table.
struct Env {
  FixtureTree tree;
  FakeAffinity fake;
  FakeTasks tasks{fake};
  Counts counts;
  irq::SystemValueWriter writer;
  irq::Steering steering{tree.GetRoots(), writer};
  std::mutex heldMu;
  Cpus held;
  std::atomic<int> wakes{0};
  Enforcer enforcer;

  explicit Env(bool withKernel = true, BudgetLimits budget = {},
               const std::function<void(EnforcerDeps&)>& tweak = {})
      : enforcer(deps(withKernel, budget, tweak), [this] {
          std::lock_guard<std::mutex> g(heldMu);
          return cpus::MaskFromList(held);
        }) {
    tree.Dir("run/tarvicd");
    tree.Dir("proc");
  }
  EnforcerDeps deps(bool withKernel, BudgetLimits budget,
                    const std::function<void(EnforcerDeps&)>& tweak) {
    EnforcerDeps d{.roots = tree.GetRoots(),
                   .ops = &fake,
                   .kernel = withKernel ? &tasks : nullptr,
                   .irqSteering = &steering,
                   .observer = &counts,
                   .wakeSweep = [this] { wakes++; },
                   .budget = budget};
    if (tweak) tweak(d);
    return d;
  }
  // A version 1 cpuset hierarchy over CPUs 0-1, as the fence finds it.
  void cpusetHierarchy() {
    tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", "0-1\n");
    tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0\n");
    tree.File("sys/fs/cgroup/cpuset/cgroup.procs", "");
  }
  std::string fenced() const {
    return tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cgroup.procs");
  }
  // A process the proc tree and the kernel listing both know.
  void process(pid_t pid, const std::vector<pid_t>& tids, const Cpus& cpus) {
    AddProcess(tree, fake, pid, tids, cpus);
    tasks.AddTask({.pid = pid, .tid = pid});
    for (pid_t tid : tids) {
      if (tid != pid) tasks.AddTask({.pid = pid, .tid = tid});
    }
  }
  // What a create does: the table takes the CPUs, then the removal runs.
  Error isolate(const Cpus& cpus) {
    Enforcer::Walk walk = enforcer.Hold();
    {
      std::lock_guard<std::mutex> g(heldMu);
      held.insert(held.end(), cpus.begin(), cpus.end());
    }
    return enforcer.RemoveNoLock(cpus);
  }
  // What a destroy does: the table drops the CPUs, then the give-back runs.
  Error release(const Cpus& cpus) {
    Enforcer::Walk walk = enforcer.Hold();
    {
      std::lock_guard<std::mutex> g(heldMu);
      std::erase_if(held, [&](uint32_t c) { return std::ranges::count(cpus, c) > 0; });
    }
    return enforcer.GiveBackNoLock(cpus);
  }
  std::string irq(uint32_t n) const {
    return cpus::FormatCpuList(inspect::ReadAffinity(tree.GetRoots(), n).Value());
  }
};

bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); i++) std::this_thread::sleep_for(2ms);
  return pred();
}

TEST(EnforcerTest, PassesVisitOnlyListedTasksThroughThePerTaskProtocol) {
  Env env;
  env.process(100, {100, 101}, {0, 1, 2, 3});
  // In /proc but never listed by the kernel: the pass must not read /proc to find it.
  AddProcess(env.tree, env.fake, 200, {200}, {0, 1, 2, 3});
  // Listed, but its stat file says the kernel fixes its affinity: the protocol still decides.
  AddProcess(env.tree, env.fake, 300, {300}, {0, 1, 2, 3}, cpus::kNoSetAffinityFlag);
  env.tasks.AddTask({.pid = 300, .tid = 300});

  ASSERT_FALSE(env.isolate({2, 3}));
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(200), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.fake.Cpus(300), (Cpus{0, 1, 2, 3}));
  // The removal stops after the pass that changed nothing; /proc is never walked.
  EXPECT_EQ(env.counts.kernelPasses, 2);
  EXPECT_EQ(env.counts.procPasses, 0);

  ASSERT_FALSE(env.release({2, 3}));
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1, 2, 3}));
}

TEST(EnforcerTest, CreatePassRunsOnTheCpusItTakesUntilItEnds) {
  struct Row {
    const char* name;
    bool withKernel;
    Cpus ownBefore;  // our own thread's mask when the create starts
  };
  const Row rows[] = {
      {.name = "kernel listing", .withKernel = true, .ownBefore = {0, 1}},
      {.name = "walk over /proc", .withKernel = false, .ownBefore = {0, 1}},
      {.name = "a sweep took the CPU first", .withKernel = true, .ownBefore = {0}},
  };
  const pid_t self = ::getpid();
  ASSERT_EQ(::gettid(), self);  // the test runs on the main thread
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env(row.withKernel);
    env.process(self, {self}, row.ownBefore);
    env.process(100, {100, 101}, {0, 1});
    std::mutex mu;
    std::vector<Cpus> ownDuring;
    env.fake.OnSet([&](pid_t tid) {
      if (tid == self) return;
      std::lock_guard<std::mutex> g(mu);
      ownDuring.push_back(env.fake.Cpus(self));
    });
    ASSERT_FALSE(env.isolate({1}));
    ASSERT_EQ(ownDuring.size(), 2u);
    for (const Cpus& c : ownDuring) EXPECT_EQ(c, (Cpus{0, 1}));
    // Nothing of ours stays on the CPU once the create is done.
    EXPECT_EQ(env.fake.Cpus(self), (Cpus{0}));
    EXPECT_EQ(env.fake.Cpus(100), (Cpus{0}));
    EXPECT_EQ(env.fake.Cpus(101), (Cpus{0}));
    ASSERT_FALSE(env.release({1}));
    EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
    if (row.ownBefore == Cpus{0, 1}) {
      EXPECT_EQ(env.fake.Cpus(self), (Cpus{0, 1}));
    }
  }
}

TEST(EnforcerTest, AListingThatFailsFallsBackToProc) {
  testsupport::LogCapture logs;
  Env env;
  AddProcess(env.tree, env.fake, 200, {200, 201}, {0, 1});
  env.tasks.FailListing(true);
  ASSERT_FALSE(env.isolate({1}));
  EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));
  EXPECT_GT(env.counts.procPasses, 0);
  EXPECT_NE(logs.Text().find("the kernel could not list the tasks, walking /proc: read a BPF "
                             "iterator: Bad address"),
            std::string::npos);
}

TEST(EnforcerTest, EscapesAreCorrectedAtOnceAndALossAsksTheSweepForAFullPass) {
  Env env;
  env.process(100, {100, 101}, {0, 1});
  ASSERT_FALSE(env.isolate({1}));
  env.enforcer.StartEvents();

  // A worker thread widens itself again; the kernel reports it.
  env.fake.Add(101, {0, 1});
  env.tasks.Escape({.pid = 100, .tid = 101});
  EXPECT_TRUE(waitFor([&] { return env.fake.Cpus(101) == Cpus{0}; }));
  // A report of a task that has moved on by now changes nothing and is no error.
  env.tasks.Escape({.pid = 100, .tid = 100});
  EXPECT_TRUE(waitFor([&] { return env.counts.events == 2; }));
  EXPECT_EQ(env.counts.corrected, 1);

  // A lost report may be any task: the sweep is woken for a pass over every task, which it
  // runs on its own (ordinary) thread; meanwhile the kernel need not report unnamed escapes.
  int passes = env.counts.kernelPasses;
  EXPECT_FALSE(env.enforcer.RequestedPassAt());
  env.fake.Add(100, {0, 1});
  env.tasks.Lose(3);
  EXPECT_TRUE(waitFor([&] { return env.wakes == 1; }));
  EXPECT_EQ(env.counts.lost, 3u);
  EXPECT_TRUE(env.tasks.PassIsPending());
  ASSERT_TRUE(env.enforcer.RequestedPassAt());
  EXPECT_EQ(env.counts.kernelPasses, passes);  // not on the escape thread
  ASSERT_FALSE(env.enforcer.RunRequestedPass());
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0}));
  EXPECT_EQ(env.counts.kernelPasses, passes + 1);
  EXPECT_FALSE(env.tasks.PassIsPending());
  EXPECT_FALSE(env.enforcer.RequestedPassAt());
  ASSERT_FALSE(env.enforcer.RunRequestedPass());  // nothing asked: no pass
  EXPECT_EQ(env.counts.kernelPasses, passes + 1);

  // So does an escape the kernel could not pin on a task; within the burst, at once.
  env.fake.Add(101, {0, 1});
  env.tasks.EscapeUnnamed();
  EXPECT_TRUE(waitFor([&] { return env.wakes == 2; }));
  std::optional<std::chrono::steady_clock::time_point> at = env.enforcer.RequestedPassAt();
  ASSERT_TRUE(at);
  EXPECT_LE(*at, std::chrono::steady_clock::now());
  ASSERT_FALSE(env.enforcer.RunRequestedPass());
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0}));

  env.enforcer.StopEvents();
}

TEST(EnforcerTest, ATaskEscapingAgainAndAgainIsLeftToTheOrdinaryPasses) {
  // A window long enough that the test's reports all fall in one.
  Env env(true, {.windowNs = 60'000'000'000,
                 .cpuNs = 60'000'000'000,
                 .burstNs = 60'000'000'000,
                 .perTask = 3});
  env.process(100, {100, 101, 102}, {0, 1});
  env.tree.File("proc/101/comm", "spinner\n");
  ASSERT_FALSE(env.isolate({1}));
  env.enforcer.StartEvents();

  for (int i = 0; i < 5; i++) {
    env.fake.Add(101, {0, 1});
    env.tasks.Escape({.pid = 100, .tid = 101});
    EXPECT_TRUE(waitFor([&] { return env.counts.events == i + 1; }));
  }
  EXPECT_EQ(env.counts.corrected, 3);
  EXPECT_EQ(env.counts.left, 2u);
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));  // its last escape waits
  ASSERT_EQ(env.tasks.HeldBack().size(), 1u);
  EXPECT_TRUE(env.tasks.HeldBack().contains(101));
  // Another task is still corrected at once.
  env.fake.Add(102, {0, 1});
  env.tasks.Escape({.pid = 100, .tid = 102});
  EXPECT_TRUE(waitFor([&] { return env.fake.Cpus(102) == Cpus{0}; }));

  // The ordinary step corrects it, counts what the kernel held back and says who it was.
  testsupport::LogCapture logs;
  env.tasks.AddHeld(101, 40);
  env.tasks.AddHeld(0, 3);
  env.enforcer.CorrectDeferred();
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0}));
  EXPECT_EQ(env.counts.left, 45u);
  EXPECT_NE(logs.Text().find("escape storm: 45 escapes were left to the ordinary passes; task "
                             "101 (spinner) escaped most, 42 times"),
            std::string::npos)
      << logs.Text();
  // Once an interval.
  env.tasks.AddHeld(101, 10);
  env.enforcer.CorrectDeferred();
  EXPECT_EQ(env.counts.left, 55u);
  EXPECT_EQ(logs.Text().find("escape storm", logs.Text().find("escape storm") + 1),
            std::string::npos);
  env.enforcer.StopEvents();
}

TEST(EnforcerTest, ASpentBudgetLeavesEveryEscapeToThePasses) {
  Env env(true,
          {.windowNs = 20'000'000, .cpuNs = 1, .burstNs = 0, .perTask = 8, .holdNs = 200'000'000});
  env.process(100, {100, 101}, {0, 1});
  ASSERT_FALSE(env.isolate({1}));
  env.enforcer.StartEvents();
  env.fake.Add(101, {0, 1});
  env.tasks.Escape({.pid = 100, .tid = 101});
  EXPECT_TRUE(waitFor([&] { return env.counts.left == 1; }));
  EXPECT_EQ(env.counts.corrected, 0);
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
  env.enforcer.CorrectDeferred();
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0}));
  // An escape while it is held back is not reported: the step after the hold still corrects it,
  // once.
  env.fake.Add(101, {0, 1});
  std::this_thread::sleep_for(250ms);
  env.enforcer.CorrectDeferred();
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0}));
  env.fake.Add(101, {0, 1});
  env.enforcer.CorrectDeferred();
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));  // reported again by the kernel from now on
  env.enforcer.StopEvents();
}

// A task's start as a report carries it, for the start its fixture stat line says.
uint64_t startNsOf(uint64_t ticks) {
  return ticks * (1'000'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

TEST(EnforcerTest, AProcessThatStormsIsFencedOffTheIsolatedCpusUntilTheLastGiveBack) {
  Env env(true, {.windowNs = 60'000'000'000,
                 .cpuNs = 60'000'000'000,
                 .burstNs = 60'000'000'000,
                 .perTask = 3});
  env.cpusetHierarchy();
  env.process(100, {100}, {0, 1});
  env.tree.File("proc/100/cpuset", "/\n");
  env.tree.File("proc/100/comm", "spinner\n");
  ASSERT_FALSE(env.isolate({1}));
  env.enforcer.StartEvents();
  const kernel::TaskId t{.pid = 100, .tid = 100, .startNs = startNsOf(4242)};
  for (int i = 0; i < 4; i++) {
    env.fake.Add(100, {0, 1});
    env.tasks.Escape(t);
    EXPECT_TRUE(waitFor([&] { return env.counts.events == i + 1; }));
  }
  // Corrected three times, then fenced instead of left: the kernel keeps it off CPU 1 now.
  EXPECT_EQ(env.counts.fenced, 1);
  EXPECT_EQ(env.counts.left, 0u);
  EXPECT_EQ(env.fenced(), "100\n");
  EXPECT_EQ(env.tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cpuset.cpus"), "0\n");
  EXPECT_EQ(env.tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cpuset.mems"), "0\n");
  EXPECT_TRUE(env.tasks.HeldBack().empty());
  testsupport::LogCapture logs;
  env.enforcer.CorrectDeferred();
  EXPECT_NE(logs.Text().find("1 storming processes fenced in cpuset:/tarvic-fence"),
            std::string::npos)
      << logs.Text();
  env.enforcer.StopEvents();
  // The last give-back lets it go back where it came from.
  ASSERT_FALSE(env.release({1}));
  EXPECT_EQ(env.tree.Read("sys/fs/cgroup/cpuset/cgroup.procs"), "100\n");
}

TEST(EnforcerTest, OnlyTheTaskThatStormedIsFencedAndOnlyFromTheRootCpuset) {
  struct Row {
    const char* name;
    const char* cpuset;
    uint64_t startTicks;  // the start the report carries
  };
  const Row rows[] = {
      {.name = "a container's task keeps its cpuset", .cpuset = "/docker/abc\n",
       .startTicks = 4242},
      {.name = "the id is another task's by now", .cpuset = "/\n", .startTicks = 17},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env(true, {.windowNs = 60'000'000'000,
                   .cpuNs = 60'000'000'000,
                   .burstNs = 60'000'000'000,
                   .perTask = 1});
    env.cpusetHierarchy();
    env.process(100, {100}, {0, 1});
    env.tree.File("proc/100/cpuset", row.cpuset);
    ASSERT_FALSE(env.isolate({1}));
    env.enforcer.StartEvents();
    const kernel::TaskId t{.pid = 100, .tid = 100, .startNs = startNsOf(row.startTicks)};
    for (int i = 0; i < 2; i++) {
      env.fake.Add(100, {0, 1});
      env.tasks.Escape(t);
      EXPECT_TRUE(waitFor([&] { return env.counts.events == i + 1; }));
    }
    EXPECT_EQ(env.counts.fenced, 0);
    EXPECT_EQ(env.counts.left, 1u);  // held back as before
    EXPECT_EQ(env.fenced(), "");
    env.enforcer.StopEvents();
    // Nor by the step that corrects it.
    env.enforcer.CorrectDeferred();
    EXPECT_EQ(env.fake.Cpus(100), (Cpus{0}));
    EXPECT_EQ(env.fenced(), "");
  }
}

TEST(EnforcerTest, TheStepCorrectsABoundedShareOfTheLeftTasksAndReachesEveryOne) {
  Env env(true,
          {.windowNs = 20'000'000, .cpuNs = 1, .burstNs = 0, .perTask = 8,
           .holdNs = 60'000'000'000},
          [](EnforcerDeps& d) { d.deferredPerStep = 2; });
  env.process(100, {100, 101, 102}, {0, 1});
  ASSERT_FALSE(env.isolate({1}));
  env.enforcer.StartEvents();
  for (pid_t tid : {100, 101, 102}) {
    env.fake.Add(tid, {0, 1});
    env.tasks.Escape({.pid = 100, .tid = tid});
  }
  EXPECT_TRUE(waitFor([&] { return env.counts.left == 3; }));
  env.enforcer.StopEvents();
  auto narrowed = [&] {
    int n = 0;
    for (pid_t tid : {100, 101, 102}) n += env.fake.Cpus(tid) == Cpus{0};
    return n;
  };
  env.enforcer.CorrectDeferred();
  EXPECT_EQ(narrowed(), 2);
  env.enforcer.CorrectDeferred();
  EXPECT_EQ(narrowed(), 3);
}

TEST(EnforcerTest, TheEscapeThreadLeavesTasksWhileTheStepReadsWhatTheKernelHeld) {
  Env env(true, {.windowNs = 20'000'000, .cpuNs = 1, .burstNs = 0, .perTask = 8});
  env.process(100, {100, 101}, {0, 1});
  ASSERT_FALSE(env.isolate({1}));
  env.enforcer.StartEvents();
  // The kernel takes its time answering; meanwhile the escape thread leaves another escape.
  std::atomic<bool> leftMeanwhile{false};
  env.tasks.WhileTakingHeld([&] {
    env.fake.Add(101, {0, 1});
    env.tasks.Escape({.pid = 100, .tid = 101});
    leftMeanwhile = waitFor([&] { return env.counts.left == 1; });
  });
  env.enforcer.CorrectDeferred();
  EXPECT_TRUE(leftMeanwhile);
  env.tasks.WhileTakingHeld({});
  env.enforcer.StopEvents();
}

TEST(EnforcerTest, TheEscapeThreadWaitsForAWalkAsAnOrdinaryThread) {
  std::mutex mu;
  std::vector<int> priorities;
  Env env(true, {}, [&](EnforcerDeps& d) {
    d.escapePriority = 7;
    d.setPriority = [&](int p) {
      std::lock_guard<std::mutex> g(mu);
      priorities.push_back(p);
      return Error();
    };
  });
  auto seen = [&] {
    std::lock_guard<std::mutex> g(mu);
    return priorities;
  };
  env.process(100, {100, 101}, {0, 1});
  ASSERT_FALSE(env.isolate({1}));
  env.enforcer.StartEvents();
  EXPECT_TRUE(waitFor([&] { return seen() == std::vector<int>{7}; }));
  {
    // A walk holds the lock: the thread must not lend it real-time priority.
    Enforcer::Walk walk = env.enforcer.Hold();
    env.fake.Add(101, {0, 1});
    env.tasks.Escape({.pid = 100, .tid = 101});
    EXPECT_TRUE(waitFor([&] { return seen() == std::vector<int>{7, 0}; }));
  }
  EXPECT_TRUE(waitFor([&] { return env.fake.Cpus(101) == Cpus{0}; }));
  EXPECT_EQ(seen(), (std::vector<int>{7, 0, 7}));
  // With the lock free it stays as it is.
  env.fake.Add(101, {0, 1});
  env.tasks.Escape({.pid = 100, .tid = 101});
  EXPECT_TRUE(waitFor([&] { return env.counts.corrected == 2; }));
  EXPECT_EQ(seen(), (std::vector<int>{7, 0, 7}));
  env.enforcer.StopEvents();
}

TEST(EnforcerTest, ContainerStepListsThreadsAndFindsCgroupsOnlyWhenTheyChange) {
  Env env;
  ASSERT_FALSE(env.isolate({1}));
  const std::string docker = "sys/fs/cgroup/cpuset/docker/";
  env.tree.File(docker + "a/tasks", "");
  env.tasks.SetCgroup(env.tree.Path(docker + "a"), {201});
  AddProcess(env.tree, env.fake, 201, {}, {0, 1});
  ASSERT_FALSE(env.enforcer.ContainerStep());
  EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));

  // A new container cgroup is found once the kernel says cgroups changed, or once the pass over
  // every task has had the directories forgotten.
  env.tree.File(docker + "b/tasks", "");
  ASSERT_FALSE(env.enforcer.ContainerStep());
  env.tasks.BumpCgroups();
  ASSERT_FALSE(env.enforcer.ContainerStep());
  env.tree.File(docker + "c/tasks", "");
  env.enforcer.ForgetContainerDirs();
  ASSERT_FALSE(env.enforcer.ContainerStep());
  auto listings = env.tasks.ContainerListings();
  ASSERT_EQ(listings.size(), 4u);
  EXPECT_EQ(listings[1].size(), 1u);
  EXPECT_EQ(listings[2].size(), 2u);
  EXPECT_EQ(listings[3].size(), 3u);
}

TEST(EnforcerTest, WithoutTheKernelsContainerListingTheStepReadsTheCgroups) {
  // A listing that fails says so once; a kernel that cannot list containers says nothing, nor
  // does a daemon without the kernel.
  struct Row {
    const char* name;
    bool kernel;
    bool fails;
  };
  const Row rows[] = {
      {.name = "listing fails", .kernel = true, .fails = true},
      {.name = "no container listing", .kernel = true, .fails = false},
      {.name = "no kernel", .kernel = false, .fails = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture logs;
    Env env(row.kernel);
    ASSERT_FALSE(env.isolate({1}));
    env.tree.File("sys/fs/cgroup/cpuset/docker/a/tasks", "201\nnot a tid\n0\n");
    AddProcess(env.tree, env.fake, 201, {}, {0, 1});
    env.tasks.FailListing(row.fails);
    env.tasks.ListContainers(row.fails);
    ASSERT_FALSE(env.enforcer.ContainerStep());
    EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));
    env.fake.Add(201, {0, 1});
    ASSERT_FALSE(env.enforcer.ContainerStep());
    EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));
    const std::string text = logs.Text();
    const std::string line = "the kernel could not list the container threads";
    EXPECT_EQ(text.find(line) != std::string::npos, row.fails) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_EQ(env.tasks.ContainerListings().size(), row.fails ? 2u : 0u);
  }
}

TEST(EnforcerTest, ContainerStepFailsWhenTheCgroupsCannotBeRead) {
  Env env(false);
  ASSERT_FALSE(env.isolate({1}));
  // A "tasks" that is a directory: listed, but not readable as a file.
  env.tree.Dir("sys/fs/cgroup/cpuset/docker/a/tasks");
  Error err = env.enforcer.ContainerStep();
  ASSERT_TRUE(err);
  const std::string want = "read file " + env.tree.Path("sys/fs/cgroup/cpuset/docker/a/tasks") +
                           " failed:";
  EXPECT_EQ(err.Message().rfind(want, 0), 0u) << err.Message();
}

TEST(EnforcerTest, TheGiveBackLeavesTasksTheMasksTheirOwnersChose) {
  Env env;
  env.process(100, {100, 101, 102}, {0, 1, 2, 3});
  ASSERT_FALSE(env.isolate({2, 3}));
  // Thread 101 pins itself to the very CPUs it was left: only the kernel can tell.
  // Started at tick 4242, as every fixture task (ticks of 10 ms).
  const uint64_t startNs = 4242 * 10000000ull;
  env.tasks.Choose({.tid = 101, .startNs = startNs, .atNs = MonotonicNs()});
  // Thread 103, born while the CPUs are held, is pinned to the mask it was born with by a caller
  // that named it by number, on a kernel that cannot look the number up: the daemon reads its
  // start (the kernel answers a thread's id at the top of /proc too). A number that names no
  // task any more is nothing to keep.
  const std::string born = testsupport::StatLine(103, "sleeper", testsupport::kUserFlags,
                                                 uint64_t{1} << 40);
  env.tree.File("proc/100/task/103/stat", born);
  env.tree.File("proc/103/stat", born);
  env.fake.Add(103, {0, 1});
  env.tasks.AddTask({.pid = 100, .tid = 103});
  env.tasks.Choose({.tid = 103, .startNs = kernel::kStartUnknown, .atNs = MonotonicNs()});
  env.tasks.Choose({.tid = 104, .startNs = kernel::kStartUnknown, .atNs = MonotonicNs()});
  // Thread 102 widens itself onto the isolated CPUs: corrected, then given what it asked for.
  env.fake.Add(102, {1, 2});
  env.tasks.Choose({.tid = 102, .startNs = startNs, .atNs = MonotonicNs()});
  env.tasks.Escape({.pid = 100, .tid = 102});
  env.enforcer.StartEvents();
  EXPECT_TRUE(waitFor([&] { return env.fake.Cpus(102) == Cpus{1}; }));
  env.enforcer.StopEvents();
  ASSERT_EQ(env.fake.Cpus(102), (Cpus{1}));
  ASSERT_FALSE(env.release({2, 3}));
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(102), (Cpus{1, 2}));
  EXPECT_EQ(env.fake.Cpus(103), (Cpus{0, 1}));
}

// A mask the kernel will not hand over (EINVAL: its masks are wider than ours) leaves the task
// where it is; the daemon says so once, not at every pass and not never.
TEST(EnforcerTest, AnUnreadableMaskIsSaidOnce) {
  testsupport::LogCapture logs;
  Env env(false);
  AddProcess(env.tree, env.fake, 100, {100}, {0, 1, 2, 3});
  AddProcess(env.tree, env.fake, 200, {200, 201}, {0, 1, 2, 3});
  env.fake.FailGet(200, EINVAL);
  env.fake.FailGet(201, EINVAL);
  ASSERT_FALSE(env.isolate({2, 3}));
  ASSERT_FALSE(env.enforcer.HostPass());
  ASSERT_FALSE(env.enforcer.HostPass());
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(200), (Cpus{0, 1, 2, 3}));
  const std::string text = logs.Text();
  const std::string said = "level=error msg=\"sched_getaffinity of tid 20";
  const size_t first = text.find(said);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(said, first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("invalid argument; the kernel's cpu masks are wider than the 1024 cpus"),
            std::string::npos)
      << text;
}

// Every walk that follows a change of the isolated CPUs steers the interrupts the same way,
// without being asked: the removal, the give-back, the pass over every task (which also catches
// an IRQ moved back meanwhile) and the start.
TEST(EnforcerTest, TheMemoryIsWrittenOnceTheWalkLockIsReleased) {
  // A slow write of the memory keeps no walk (an escape's correction, a create) waiting.
  Env env;
  env.process(100, {100}, {0, 1, 2, 3});
  const std::string file = env.tree.Path("run/tarvicd/masks.json");
  auto heldInFile = [&] {
    Result<std::optional<inspect::OwnMasksState>> r = inspect::ReadOwnMasksFile(file);
    return r.Ok() && r.Value() ? r.Value()->cpus.size() : size_t{0};
  };
  {
    Enforcer::Walk walk = env.enforcer.Hold();
    {
      std::lock_guard<std::mutex> g(env.heldMu);
      env.held = {2};
    }
    ASSERT_FALSE(env.enforcer.RemoveNoLock({2}));
    ASSERT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 3}));
    EXPECT_EQ(heldInFile(), 0u);
  }
  EXPECT_EQ(heldInFile(), 1u);
  {
    Enforcer::Walk walk = env.enforcer.Hold();
    {
      std::lock_guard<std::mutex> g(env.heldMu);
      env.held.clear();
    }
    ASSERT_FALSE(env.enforcer.GiveBackNoLock({2}));
    EXPECT_EQ(heldInFile(), 1u);
  }
  EXPECT_EQ(heldInFile(), 0u);
}

TEST(EnforcerTest, InterruptsFollowEveryWalk) {
  Env env;
  env.tree.File("proc/irq/24/smp_affinity_list", "0-3\n");
  ASSERT_FALSE(env.isolate({1, 2}));
  EXPECT_EQ(env.irq(24), "0,3");
  ASSERT_FALSE(env.release({2}));
  EXPECT_EQ(env.irq(24), "0,2-3");
  env.tree.File("proc/irq/24/smp_affinity_list", "1-3\n");
  ASSERT_FALSE(env.enforcer.HostPass());
  EXPECT_EQ(env.irq(24), "2-3");
  EXPECT_EQ(env.counts.steerings, 3);

  // A later run whose table holds nothing gives back what this one steered as it starts.
  irq::Steering next(env.tree.GetRoots(), env.writer);
  Enforcer restarted({.roots = env.tree.GetRoots(), .ops = &env.fake, .irqSteering = &next},
                     [] { return cpuSet(); });
  {
    Enforcer::Walk walk = restarted.Hold();
    restarted.LoadMasksNoLock();
    restarted.StartedNoLock({});
  }
  EXPECT_EQ(env.irq(24), "1-3");
  EXPECT_EQ(env.tree.Read("run/tarvicd/irq.json"), "");
}

}  // namespace
}  // namespace tarvi::enforce
