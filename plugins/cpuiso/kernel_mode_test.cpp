// The plugin with the kernel listing its passes and reporting escapes (a fake TaskSource over the
// fake masks): the listing replaces the reading of /proc, never the locked per-task protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugins/cpuiso/cpuiso.h"
#include "store/storage.h"
#include "cpus/task_flags.h"
#include "plugins/cpuiso/cpuiso_peer.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fake_tasks.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::plugins::cpuiso {
namespace {

using enforce::PassSource;
using enforce::WalkKind;

using testsupport::FakeAffinity;
using testsupport::FakeTasks;
using testsupport::FixtureTree;
using Cpus = std::vector<uint32_t>;
using namespace std::chrono_literals;

// Counts what the plugin reports.
struct Counts : Observer {
  std::atomic<int> kernelPasses{0}, procPasses{0}, events{0}, corrected{0};
  std::atomic<uint64_t> lost{0};
  void PassDone(PassSource s) override { (s == PassSource::Kernel ? kernelPasses : procPasses)++; }
  void EscapeEvent(bool c) override {
    events++;
    if (c) corrected++;
  }
  void EventsLost(uint64_t n) override { lost += n; }
};

struct Env {
  FixtureTree tree;
  FakeAffinity fake;
  FakeTasks tasks{fake};
  Counts counts;
  store::Storage storage{tree.GetRoots()};
  Cpuiso plugin;
  CpuisoPeer peer{plugin};

  explicit Env(std::chrono::milliseconds fast = 500ms, std::chrono::milliseconds slow = 5000ms)
      : plugin({.roots = tree.GetRoots(),
                .ops = &fake,
                .storage = &storage,
                .kernel = &tasks,
                .observer = &counts,
                .fastPeriod = fast,
                .slowPeriod = slow}) {
    tree.Dir("run/tarvicd");
    tree.Dir("proc");
    EXPECT_FALSE(plugin.Init());
  }
  // A process the proc tree and the kernel listing both know.
  void process(pid_t pid, const std::vector<pid_t>& tids, const Cpus& cpus) {
    AddProcess(tree, fake, pid, tids, cpus);
    tasks.AddTask({.pid = pid, .tid = pid});
    for (pid_t tid : tids) {
      if (tid != pid) tasks.AddTask({.pid = pid, .tid = tid});
    }
  }
  void isolate(const std::string& id, const Cpus& cpus) {
    tree.Dir("run/runc/" + id);
    ASSERT_FALSE(plugin.CreateCPUIsolation(isoItem{id, cpus}));
  }
};

TEST(KernelModeTest, PassesVisitOnlyListedTasksThroughTheLockedProtocol) {
  Env env;
  env.process(100, {100, 101}, {0, 1, 2, 3});
  // In /proc but never listed by the kernel: the pass must not read /proc to find it.
  AddProcess(env.tree, env.fake, 200, {200}, {0, 1, 2, 3});
  // Listed, but its stat file says the kernel fixes its affinity: the protocol still decides.
  AddProcess(env.tree, env.fake, 300, {300}, {0, 1, 2, 3}, cpus::kNoSetAffinityFlag);
  env.tasks.AddTask({.pid = 300, .tid = 300});

  env.isolate("c1", {2, 3});
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(200), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.fake.Cpus(300), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.tasks.Watched(), (Cpus{2, 3}));
  // The removal stops after the pass that changed nothing; /proc is never walked.
  EXPECT_EQ(env.counts.kernelPasses, 2);
  EXPECT_EQ(env.counts.procPasses, 0);

  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c1"));
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1, 2, 3}));
  EXPECT_TRUE(env.tasks.Watched().empty());
}

TEST(KernelModeTest, AListingThatFailsFallsBackToProc) {
  testsupport::LogCapture logs;
  Env env;
  AddProcess(env.tree, env.fake, 200, {200, 201}, {0, 1});
  env.tasks.FailListing(true);
  env.isolate("c1", {1});
  EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));
  EXPECT_GT(env.counts.procPasses, 0);
  EXPECT_NE(logs.Text().find("the kernel could not list the tasks, walking /proc: read a BPF "
                             "iterator: Bad address"),
            std::string::npos);
}

TEST(KernelModeTest, RestoredCpusAreWatched) {
  FixtureTree tree;
  tree.File("run/tarvicd/runtime.json",
            R"({"cpuiso":{"c1":{"UserID":"c1","CPUList":[3,5]}}})");
  tree.Dir("proc");
  FakeAffinity fake;
  FakeTasks tasks{fake};
  store::Storage storage{tree.GetRoots()};
  ASSERT_FALSE(storage.Init());
  Cpuiso plugin({.roots = tree.GetRoots(), .ops = &fake, .storage = &storage, .kernel = &tasks});
  ASSERT_FALSE(plugin.Init());
  EXPECT_EQ(tasks.Watched(), (Cpus{3, 5}));
}

TEST(KernelModeTest, EscapesAreCorrectedAtOnceAndALossStartsAFullPass) {
  Env env(10s, 10s);  // no timer fires during the test: what happens is the events' doing
  env.process(100, {100, 101}, {0, 1});
  env.isolate("c1", {1});
  std::thread sweep([&] { env.plugin.StartCollect(); });

  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 500 && !pred(); i++) std::this_thread::sleep_for(2ms);
    return pred();
  };
  // A worker thread widens itself again; the kernel reports it.
  env.fake.Add(101, {0, 1});
  env.tasks.Escape({.pid = 100, .tid = 101});
  EXPECT_TRUE(waitFor([&] { return env.fake.Cpus(101) == Cpus{0}; }));
  // A report of a task that has moved on by now changes nothing and is no error.
  env.tasks.Escape({.pid = 100, .tid = 100});
  EXPECT_TRUE(waitFor([&] { return env.counts.events == 2; }));
  EXPECT_EQ(env.counts.corrected, 1);

  // A lost report may be any task: every task is passed over at once.
  int passes = env.counts.kernelPasses;
  env.fake.Add(100, {0, 1});
  env.tasks.Lose(3);
  EXPECT_TRUE(waitFor([&] { return env.fake.Cpus(100) == Cpus{0}; }));
  EXPECT_EQ(env.counts.lost, 3u);
  EXPECT_EQ(env.counts.kernelPasses, passes + 1);

  // So does an escape the kernel could not pin on a task.
  passes = env.counts.kernelPasses;
  env.fake.Add(101, {0, 1});
  env.tasks.EscapeUnnamed();
  EXPECT_TRUE(waitFor([&] { return env.fake.Cpus(101) == Cpus{0}; }));
  EXPECT_EQ(env.counts.kernelPasses, passes + 1);

  env.plugin.StopCollect();
  sweep.join();
}

TEST(KernelModeTest, ContainerStepListsThreadsAndFindsCgroupsOnlyWhenTheyChange) {
  Env env;
  env.isolate("c1", {1});
  const std::string docker = "sys/fs/cgroup/cpuset/docker/";
  env.tree.File(docker + "a/tasks", "");
  env.tasks.SetCgroup(env.tree.Path(docker + "a"), {201});
  AddProcess(env.tree, env.fake, 201, {}, {0, 1});
  ASSERT_FALSE(env.peer.expelNewContainer());
  EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));

  // A new container cgroup is found once the kernel says cgroups changed.
  env.tree.File(docker + "b/tasks", "");
  ASSERT_FALSE(env.peer.expelNewContainer());
  env.tasks.BumpCgroups();
  ASSERT_FALSE(env.peer.expelNewContainer());
  auto listings = env.tasks.ContainerListings();
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[1].size(), 1u);
  EXPECT_EQ(listings[2].size(), 2u);
}

TEST(KernelModeTest, WithoutTheKernelsContainerListingTheStepReadsTheCgroups) {
  // A listing that fails says so once; a kernel that cannot list containers says nothing.
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "listing fails" : "no container listing");
    testsupport::LogCapture logs;
    Env env;
    env.isolate("c1", {1});
    env.tree.File("sys/fs/cgroup/cpuset/docker/a/tasks", "201\n");
    AddProcess(env.tree, env.fake, 201, {}, {0, 1});
    env.tasks.FailListing(fails);
    env.tasks.ListContainers(fails);
    ASSERT_FALSE(env.peer.expelNewContainer());
    EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));
    env.fake.Add(201, {0, 1});
    ASSERT_FALSE(env.peer.expelNewContainer());
    EXPECT_EQ(env.fake.Cpus(201), (Cpus{0}));
    const std::string text = logs.Text();
    const std::string line = "the kernel could not list the container threads";
    EXPECT_EQ(text.find(line) != std::string::npos, fails) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_EQ(env.tasks.ContainerListings().size(), fails ? 2u : 0u);
  }
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
