// The plugin with the kernel listing its passes (a fake TaskSource over the fake masks): the
// table's CPUs are the ones the kernel watches for escapes. The enforcement's own use of the
// kernel is tested beside it.
#include <gtest/gtest.h>

#include <atomic>

#include "plugins/cpuiso/cpuiso.h"
#include "plugins/cpuiso/cpuiso_peer.h"
#include "store/storage.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fake_tasks.h"
#include "testsupport/fixture_tree.h"

namespace tarvi::plugins::cpuiso {
namespace {

using observe::PassSource;

using testsupport::FakeAffinity;
using testsupport::FakeTasks;
using testsupport::FixtureTree;
using Cpus = std::vector<uint32_t>;

// Counts the passes by where their tasks came from.
struct Counts : Observer {
  std::atomic<int> kernelPasses{0}, procPasses{0};
  void PassDone(PassSource s) override { (s == PassSource::Kernel ? kernelPasses : procPasses)++; }
};

struct KernelEnv {
  FixtureTree tree;
  FakeAffinity fake;
  FakeTasks tasks{fake};
  Counts counts;
  store::Storage storage{tree.GetRoots()};
  Cpuiso plugin{{.roots = tree.GetRoots(),
                 .ops = &fake,
                 .storage = &storage,
                 .kernel = &tasks,
                 .observer = &counts}};

  KernelEnv() {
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

TEST(KernelModeTest, TheTableIsWatchedAndItsPassesListedByTheKernel) {
  KernelEnv env;
  env.process(100, {100, 101}, {0, 1, 2, 3});
  env.isolate("c1", {2, 3});
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
  EXPECT_EQ(env.tasks.Watched(), (Cpus{2, 3}));
  EXPECT_GT(env.counts.kernelPasses, 0);
  EXPECT_EQ(env.counts.procPasses, 0);
  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c1"));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1, 2, 3}));
  EXPECT_TRUE(env.tasks.Watched().empty());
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

}  // namespace
}  // namespace tarvi::plugins::cpuiso
