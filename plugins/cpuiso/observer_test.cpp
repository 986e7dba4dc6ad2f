/*
 * Checks what the plugin tells its observer about each walk over the tasks, and what it answers
 * for the size of its tables. A recording observer collects the events while the tests create,
 * sweep, destroy and restore against fake affinity masks and a fixture tree. Take empties the
 * list, so each expectation covers only the walks since the one before it.
 */
#include "observe/observer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "plugins/cpuiso/cpuiso.h"
#include "plugins/cpuiso/cpuiso_peer.h"
#include "store/storage.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::plugins::cpuiso {
namespace {

using observe::PassSource;
using observe::WalkKind;

using testsupport::FakeAffinity;
using testsupport::FixtureTree;

// Records every event it is told.
class recordingObserver final : public Observer {
 public:
  // The duration is left out because it differs from run to run; kind and task count are exact and
  // can be compared.
  struct Walk {
    WalkKind kind;
    uint64_t tasks;
    bool operator==(const Walk&) const = default;
  };
  void WalkDone(WalkKind kind, std::chrono::nanoseconds took, uint64_t tasks) override {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_GE(took.count(), 0);
    walks.push_back({kind, tasks});
  }
  void RestoreFailed() override {
    std::lock_guard<std::mutex> g(mu);
    restoreFailures++;
  }
  std::vector<Walk> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(walks, {});
  }
  int RestoreFailures() {
    std::lock_guard<std::mutex> g(mu);
    return restoreFailures;
  }

 private:
  std::mutex mu;
  std::vector<Walk> walks;
  int restoreFailures = 0;
};

// Two processes of two threads each on CPUs 0-3, and a plugin that reports to `seen`.
struct ObserverEnv {
  FixtureTree tree;
  FakeAffinity fake;
  store::Storage storage{tree.GetRoots()};
  recordingObserver seen;
  // Declared after the members it is given pointers to, so it is built after them and destroyed
  // before them.
  Cpuiso plugin{{.roots = tree.GetRoots(), .ops = &fake, .storage = &storage, .observer = &seen}};
  CpuisoPeer peer{plugin};

  // Init is left to each test, since the restore test must first put a store file in place.
  ObserverEnv() {
    tree.Dir("run/tarvicd");
    AddProcess(tree, fake, 100, {100, 101}, {0, 1, 2, 3});
    AddProcess(tree, fake, 200, {200, 201}, {0, 1, 2, 3});
  }
};

TEST(ObserverTest, EachWalkIsReportedWithTheTasksItMoved) {
  ObserverEnv env;
  testsupport::LogCapture quiet;
  ASSERT_FALSE(env.plugin.Init());
  env.tree.Dir("run/runc/c1");
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c1", {2, 3}}));
  // Four tasks moved in the first pass; the second pass finds nothing to do.
  EXPECT_EQ(env.seen.Take(), (std::vector<recordingObserver::Walk>{{WalkKind::Create, 4}}));

  // Two threads escape: one by itself, one inside a container's cpuset.
  env.fake.Add(101, {0, 1, 2, 3});
  // Without CPU 3 this mask still overlaps the isolated {2, 3} on CPU 2, so the thread counts as
  // escaped; with 101 that makes the sweep's 2.
  env.fake.Add(201, {0, 2});
  ASSERT_FALSE(env.peer.expelAllProcess());
  // Escapes once more, now listed in a container's cpuset, so the container walk is the one to
  // move it.
  env.fake.Add(201, {0, 2});
  env.tree.File("sys/fs/cgroup/cpuset/docker/ctr/tasks", "201\n");
  env.tree.File("proc/201/stat", StatLine(201, "ctr", kUserFlags));
  ASSERT_FALSE(env.peer.expelNewContainer());
  // The container walk has already moved 201, so this sweep moves nothing, yet it is still
  // reported, with 0 tasks.
  ASSERT_FALSE(env.peer.expelAllProcess());
  EXPECT_EQ(env.seen.Take(), (std::vector<recordingObserver::Walk>{{WalkKind::Sweep, 2},
                                                                   {WalkKind::Container, 1},
                                                                   {WalkKind::Sweep, 0}}));

  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c1"));
  // All four tasks lost CPUs 2 and 3 to c1, so all four are counted when they get them back.
  EXPECT_EQ(env.seen.Take(), (std::vector<recordingObserver::Walk>{{WalkKind::GiveBack, 4}}));
  EXPECT_EQ(env.seen.RestoreFailures(), 0);
}

TEST(ObserverTest, ARolledBackCreateReportsItsGiveBack) {
  ObserverEnv env;
  testsupport::LogCapture quiet;
  ASSERT_FALSE(env.plugin.Init());
  // The store write fails, so the CPUs go back at once.
  std::filesystem::remove(env.tree.Path("run/tarvicd/runtime.json"));
  // A directory at the store file's path cannot be replaced by a file, which is what makes the
  // write fail.
  env.tree.Dir("run/tarvicd/runtime.json");
  EXPECT_EQ(env.plugin.CreateCPUIsolation(isoItem{"c1", {3}}), Cpuiso::kErrSaveDB);
  // The failed create reports two walks, in order: four tasks lose CPU 3, then the same four get
  // it back.
  EXPECT_EQ(env.seen.Take(), (std::vector<recordingObserver::Walk>{{WalkKind::Create, 4},
                                                                   {WalkKind::GiveBack, 4}}));
}

TEST(ObserverTest, RestoreFailureIsReported) {
  ObserverEnv env;
  // CPUList is a string here, neither an array nor null, so the plugin refuses the record.
  env.tree.File("run/tarvicd/runtime.json", R"({"cpuiso":{"a":{"UserID":"a","CPUList":"1"}}})");
  testsupport::LogCapture quiet;
  // The store itself loads this file without error; only the plugin looks inside the record.
  EXPECT_FALSE(env.storage.Init());
  EXPECT_EQ(env.plugin.Init(), Cpuiso::kErrRestore);
  EXPECT_EQ(env.seen.RestoreFailures(), 1);
}

TEST(ObserverTest, SizesCountRecordsAndCpus) {
  ObserverEnv env;
  testsupport::LogCapture quiet;
  ASSERT_FALSE(env.plugin.Init());
  EXPECT_EQ(env.plugin.Sizes().records, 0u);
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c1", {2, 3}}));
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c2", {3}}));
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c3", {}}));
  Cpuiso::TableSizes s = env.plugin.Sizes();
  // c3 has no CPUs but is still a record. The lists {2, 3}, {3} and {} together name two different
  // CPUs, 2 and 3.
  EXPECT_EQ(s.records, 3u);
  EXPECT_EQ(s.cpus, 2u) << "a CPU two records share counts once";
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
