// Strangers: tasks wholly on a record's CPUs judged by cgroup, over a fixture proc tree with
// cgroup files and a unified hierarchy, through the pass over every task.
#include "enforce/strangers.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "cpus/task_flags.h"
#include "enforce/enforcer.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fake_procs.h"
#include "testsupport/fake_tasks.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::enforce {
namespace {

using testsupport::FakeAffinity;
using testsupport::FakeTasks;
using testsupport::FixtureTree;
using Cpus = std::vector<uint32_t>;

// `found` is overwritten by each report and so shows the last pass, while `moved` adds up over the
// life of the host.
struct StrangerCounts : Observer {
  std::atomic<uint64_t> found{0}, moved{0};
  void StrangersFound(uint64_t n) override { found = n; }
  void StrangerMoved() override { moved++; }
};

// A host with a unified hierarchy, CPUs 0-3 online, the container c1 in
// system.slice/docker-c1.scope and the container c9 confined to CPU 1.
struct StrangerHost {
  // The enforcer is declared last because it is given pointers to the members above: they are
  // built before it and destroyed after it.
  FixtureTree tree;
  FakeAffinity fake;
  FakeTasks tasks{fake};
  StrangerCounts counts;
  std::vector<Holder> holders;
  Enforcer enforcer;

  // Both lambdas read `holders` when they are called, so a test may fill or clear it after
  // construction. The isolated mask is the union of the holders' CPUs and therefore follows each
  // change.
  StrangerHost(bool withKernel, StrangerPolicy policy)
      : enforcer({.roots = tree.GetRoots(),
                  .ops = &fake,
                  .kernel = withKernel ? &tasks : nullptr,
                  .observer = &counts,
                  .holders = [this] { return holders; },
                  .strangers = policy},
                 [this] {
                   cpuSet m;
                   for (const Holder& h : holders) m = cpus::Union(m, h.cpus);
                   return m;
                 }) {
    tree.Dir("run/tarvicd");
    tree.Mount("sys/fs/cgroup", CGROUP2_SUPER_MAGIC);
    tree.File("sys/devices/system/cpu/online", "0-3\n");
    // user.slice has no cpuset file of its own, so the lookup for its tasks climbs to this one:
    // 0-3 without the isolated CPU 1 leaves 0,2-3 as the place to move to.
    tree.File("sys/fs/cgroup/cpuset.cpus.effective", "0-3\n");
    tree.Dir("sys/fs/cgroup/user.slice");
    tree.File("sys/fs/cgroup/system.slice/docker-c1.scope/cgroup.threads", "");
    // With only CPU 1 allowed, nothing remains once CPU 1 is isolated, so a stranger in this
    // cgroup cannot be moved.
    tree.File("sys/fs/cgroup/system.slice/docker-c9.scope/cpuset.cpus.effective", "1\n");
  }
  // A one-thread process in `cgroup` (a path of the unified hierarchy; nullptr: its cgroup file
  // cannot be read).
  void task(pid_t pid, const Cpus& cpus, const char* cgroup,
            uint64_t flags = testsupport::kUserFlags) {
    testsupport::AddProcess(tree, fake, pid, {pid}, cpus, flags);
    tasks.AddTask({.pid = pid, .tid = pid});
    const std::string dir = "proc/" + std::to_string(pid);
    // The strangers step takes the process ID from the Tgid line and skips a task that has none,
    // so each fixture task needs this file.
    tree.File(dir + "/status", "Name:\tsleeper\nTgid:\t" + std::to_string(pid) + "\n");
    if (cgroup != nullptr) tree.File(dir + "/cgroup", std::string("0::") + cgroup + "\n");
  }
  // The enforcer sorts its list by pid and then tid, so the result can be compared with an ordered
  // vector.
  std::vector<pid_t> strangers() {
    std::vector<pid_t> out;
    for (const Stranger& s : enforcer.Strangers()) out.push_back(s.tid);
    return out;
  }
};

// Runs one pass over the same eight tasks for each row, varying the policy, the source of the task
// listing and what is known of the record c1. Only tasks 200 and 500 are strangers; the others
// each have a different reason to be passed over.
TEST(StrangersTest, APassTellsStrangersByCgroupAndMovesThemWhenAsked) {
  struct Row {
    const char* name;
    bool withKernel = false;
    StrangerPolicy policy = StrangerPolicy::Report;
    bool manual = false;
    bool containerGone = false;  // no cgroup of c1 to be found
    std::vector<pid_t> wantLeft;
    // Only the tasks named here are checked, so a row leaves out those it makes no claim about.
    std::map<pid_t, Cpus> wantMasks;
  };
  // Task 600 goes from 0-1 to 0 by the ordinary narrowing of the pass, not as a stranger. Under
  // the move policy 200 leaves the list because it was moved, while 500 stays on it because its
  // cpuset allows CPU 1 alone.
  const Row rows[] = {
      {.name = "reported, over /proc",
       .wantLeft = {200, 500},
       .wantMasks = {{100, {1}}, {101, {1}}, {200, {1}}, {500, {1}}, {600, {0}}}},
      {.name = "reported, listed by the kernel",
       .withKernel = true,
       .wantLeft = {200, 500},
       .wantMasks = {{100, {1}}, {200, {1}}, {500, {1}}}},
      {.name = "moved within the cpuset; none left where the cpuset has nothing else",
       .policy = StrangerPolicy::Move,
       .wantLeft = {500},
       .wantMasks = {{100, {1}}, {101, {1}}, {200, {0, 2, 3}}, {300, {1}}, {400, {1}}, {700, {1}}}},
      {.name = "moved, listed by the kernel",
       .withKernel = true,
       .policy = StrangerPolicy::Move,
       .wantLeft = {500},
       .wantMasks = {{100, {1}}, {101, {1}}, {200, {0, 2, 3}}, {300, {1}}}},
      {.name = "a record kept by hand has none",
       .policy = StrangerPolicy::Move,
       .manual = true,
       .wantMasks = {{200, {1}}, {500, {1}}}},
      {.name = "none while the record's container cgroups are not known",
       .policy = StrangerPolicy::Move,
       .containerGone = true,
       .wantMasks = {{200, {1}}, {500, {1}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StrangerHost h(row.withKernel, row.policy);
    h.task(100, {1}, "/system.slice/docker-c1.scope");      // the container's own
    h.task(101, {1}, "/system.slice/docker-c1.scope/sub");  // below its cgroup, still its own
    h.task(200, {1}, "/user.slice");                         // taskset -c 1 by anyone
    h.task(300, {1}, nullptr);                               // cgroup unreadable
    h.task(400, {1}, "/", cpus::kKernelThreadFlag);          // a kernel thread
    h.task(500, {1}, "/system.slice/docker-c9.scope");       // another container on CPU 1
    h.task(600, {0, 1}, "/user.slice");                      // an ordinary task
    h.task(700, {1}, "/user.slice", testsupport::kUserFlags | 0x4);  // exiting (PF_EXITING)
    if (row.containerGone) {
      // The cgroup files of the tasks still name c1, but no directory can be matched to it. Tasks
      // 200 and 500 can then no longer be proved foreign, so they are neither listed nor moved.
      std::filesystem::remove_all(h.tree.Path("sys/fs/cgroup/system.slice/docker-c1.scope"));
    }
    // Must be set before the pass, as it is what makes CPU 1 isolated.
    h.holders = {{.id = "c1", .cpus = cpuSet::Of({1}), .manual = row.manual}};
    ASSERT_FALSE(h.enforcer.HostPass());
    EXPECT_EQ(h.strangers(), row.wantLeft);
    EXPECT_EQ(h.counts.found, row.wantLeft.size());
    for (const auto& [tid, want] : row.wantMasks) {
      EXPECT_EQ(h.fake.Cpus(tid), want) << "task " << tid;
    }
  }
}

// Follows one task through its whole course: pinned to CPU 1, moved away, pinned and moved a
// second time, and given its first mask back when the record is gone.
TEST(StrangersTest, EachStrangerIsSaidOnceAndAMovedOneGetsItsPinBack) {
  testsupport::LogCapture logs;
  StrangerHost h(false, StrangerPolicy::Move);
  h.task(200, {1}, "/user.slice");
  h.holders = {{.id = "c1", .cpus = cpuSet::Of({1})}};
  {
    // The record's create takes the CPU first, as the table does.
    Enforcer::Walk walk = h.enforcer.Hold();
    // The walk ends with this scope, before the pass below begins.
    ASSERT_FALSE(h.enforcer.RemoveNoLock({1}));
  }
  ASSERT_FALSE(h.enforcer.HostPass());
  EXPECT_EQ(h.fake.Cpus(200), (Cpus{0, 2, 3}));
  // It pins itself again: moved again, said no more.
  h.fake.Add(200, {1});
  // The stat file is unchanged, so the start time matches the one remembered for tid 200 and the
  // second move is made without a log line.
  ASSERT_FALSE(h.enforcer.HostPass());
  EXPECT_EQ(h.fake.Cpus(200), (Cpus{0, 2, 3}));
  EXPECT_EQ(h.counts.moved, 2u);
  const std::string said = "stranger pid 200 tid 200 (sleeper) in cgroup " +
                           h.tree.Path("sys/fs/cgroup/user.slice") +
                           " on isolated cpus 1 of container c1 moved to cpus 0,2-3";
  const std::string text = logs.Text();
  ASSERT_NE(text.find(said), std::string::npos) << text;
  // Searching on from just past the first match finds nothing, which proves the line was logged
  // exactly once although two moves were counted.
  EXPECT_EQ(text.find(said, text.find(said) + 1), std::string::npos) << text;

  // Once the CPU is free again the task has the mask it chose.
  h.holders.clear();
  // This walk lives to the end of the test and so spans the give-back.
  Enforcer::Walk walk = h.enforcer.Hold();
  ASSERT_FALSE(h.enforcer.GiveBackNoLock({1}));
  // Each move recorded the mask 1 as the one the task had before, and that is what comes back, not
  // the 0,2-3 it was moved to.
  EXPECT_EQ(h.fake.Cpus(200), (Cpus{1}));
}

// Rows without a `want` expect both directories to be empty, which is how a hierarchy that is
// absent from the layout, a path climbing out of the root and an empty text all come out.
TEST(StrangersTest, ParseTaskCgroups) {
  const CgroupLayout hybrid{.cpuset = "/c/cpuset", .unified = "/c/unified"};
  struct Row {
    const char* name;
    const char* text;
    CgroupLayout layout;
    TaskCgroups want;
  };
  // In the hybrid row "cpu,cpuacct" must not be taken for cpuset, and the cpuset line must be
  // found although another controller shares it. Each path is then put under its own root.
  const Row rows[] = {
      {.name = "unified",
       .text = "0::/user.slice/a.scope\n",
       .layout = {.unified = "/c"},
       .want = {.unified = "/c/user.slice/a.scope"}},
      {.name = "the root cgroup",
       .text = "0::/\n",
       .layout = {.unified = "/c"},
       .want = {.unified = "/c"}},
      {.name = "hybrid, cpuset among other controllers",
       .text = "12:cpu,cpuacct:/x\n3:cpuset,foo:/docker/c1\n0::/u\n",
       .layout = hybrid,
       .want = {.unified = "/c/unified/u", .cpuset = "/c/cpuset/docker/c1"}},
      {.name = "a hierarchy the host does not mount is not known",
       .text = "3:cpuset:/docker/c1\n",
       .layout = {.unified = "/c"}},
      {.name = "outside the reader's cgroup namespace",
       .text = "0::/../../user.slice\n",
       .layout = {.unified = "/c"}},
      {.name = "nothing", .text = "", .layout = hybrid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseTaskCgroups(row.text, row.layout), row.want);
  }
}

}  // namespace
}  // namespace tarvi::enforce
