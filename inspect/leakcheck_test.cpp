#include "inspect/leakcheck.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/fake_affinity.h"
#include "testsupport/fixture_tree.h"

namespace tarvi::inspect {
namespace {

using testsupport::FakeAffinity;
using testsupport::FixtureTree;
using cpus::MaskFromList;
using Cpus = std::vector<uint32_t>;

constexpr uint64_t kUser = 0x00400000;  // PF_RANDOMIZE, as ordinary tasks carry

std::string statLine(pid_t tid, const std::string& comm, uint64_t flags) {
  return std::to_string(tid) + " (" + comm + ") S 1 " + std::to_string(tid) + " " +
         std::to_string(tid) + " 0 -1 " + std::to_string(flags) + " 120 0 0 0 3 1 0 0 20 0\n";
}

// One thread of a process in the fixture proc tree, allowed on cpus.
void addThread(const FixtureTree& tree, FakeAffinity& fake, pid_t pid, pid_t tid,
               const Cpus& cpus, uint64_t flags = kUser, const std::string& comm = "worker") {
  tree.File("proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat",
            statLine(tid, comm, flags));
  fake.Add(tid, cpus);
}

TEST(FindLeaksTest, ListsOnlyTasksTheDaemonWouldMove) {
  FixtureTree tree;
  FakeAffinity fake;
  // Process 10: its main thread was moved, a worker widened itself again.
  addThread(tree, fake, 10, 10, {0});
  addThread(tree, fake, 10, 11, {0, 1, 2});
  addThread(tree, fake, 10, 12, {0, 2}, kUser, "a) (b");
  // Process 20: a container's own task, allowed on its isolated CPUs alone.
  addThread(tree, fake, 20, 20, {1, 2});
  // Kernel threads: pinned by the kernel, or kernel threads whose mask the kernel may reset.
  addThread(tree, fake, 30, 30, {0, 1}, 0x04208040, "ksoftirqd/1");
  addThread(tree, fake, 31, 31, {0, 1}, 0x00208040, "kthreadd");
  // Process 40 is the checker itself.
  addThread(tree, fake, 40, 40, {0, 1});
  // Process 50 has a thread that exited after the listing (no mask) and one whose stat went.
  addThread(tree, fake, 50, 50, {0});
  tree.File("proc/50/task/51/stat", statLine(51, "gone", kUser));
  fake.Add(52, {0, 1});
  tree.Dir("proc/50/task/52");
  // Entries that are not processes, and a process whose task directory is gone.
  tree.File("proc/self/stat", "");
  tree.Dir("proc/60");

  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    Result<std::vector<Leak>> r =
        FindLeaks(fake, tree.Path("proc"), cpus::MaskFromList({1, 2}), /*self=*/40, workers);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r.Value(),
              (std::vector<Leak>{{.pid = 10, .tid = 11, .comm = "worker", .cpus = {1, 2}},
                                 {.pid = 10, .tid = 12, .comm = "a) (b", .cpus = {2}}}));
  }
  EXPECT_TRUE(fake.Sets().empty());
}

TEST(FindLeaksTest, ATaskMovedAfterItsMaskWasReadIsNotListed) {
  FixtureTree tree;
  FakeAffinity fake;
  addThread(tree, fake, 1, 1, {0, 1});
  addThread(tree, fake, 1, 2, {0, 1});
  Result<TaskMasks> read = ReadMasks(fake, tree.Path("proc"), 0, 1);
  ASSERT_TRUE(read.Ok());
  EXPECT_EQ(read.Value().tasks.size(), 2u);
  EXPECT_EQ(read.Value().masks.size(), 1u) << "the two threads share their mask";
  // The daemon moves thread 1 before the check knows what is isolated.
  fake.Add(1, {0});
  EXPECT_EQ(FindLeaks(fake, tree.Path("proc"), read.Value(), cpus::MaskFromList({1})),
            (std::vector<Leak>{{.pid = 1, .tid = 2, .comm = "worker", .cpus = {1}}}));
}

TEST(FindLeaksTest, MasksAtWordEdges) {
  FixtureTree tree;
  FakeAffinity fake;
  addThread(tree, fake, 1, 1, {63, 64});
  addThread(tree, fake, 2, 2, {0, 1023});
  addThread(tree, fake, 3, 3, {64, 1023});
  Result<std::vector<Leak>> r = FindLeaks(fake, tree.Path("proc"), cpus::MaskFromList({64, 1023}), 0, 1);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value(), (std::vector<Leak>{{.pid = 1, .tid = 1, .comm = "worker", .cpus = {64}},
                                          {.pid = 2, .tid = 2, .comm = "worker", .cpus = {1023}}}));
}

TEST(FindLeaksTest, ManyProcessesOverSeveralWorkersComeOutSorted) {
  FixtureTree tree;
  FakeAffinity fake;
  std::vector<Leak> want;
  for (pid_t pid = 100; pid < 400; pid += 3) {
    for (pid_t tid = pid; tid < pid + 2; tid++) {
      addThread(tree, fake, pid, tid, {0, 5});
      want.push_back({.pid = pid, .tid = tid, .comm = "worker", .cpus = {5}});
    }
  }
  Result<std::vector<Leak>> r = FindLeaks(fake, tree.Path("proc"), cpus::MaskFromList({5}), 0, 4);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value(), want);
}

TEST(FindLeaksTest, AProcTreeThatCannotBeOpenedIsAnError) {
  FixtureTree tree;
  FakeAffinity fake;
  Result<std::vector<Leak>> r = FindLeaks(fake, tree.Path("proc"), cpus::MaskFromList({1}), 0, 1);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "open " + tree.Path("proc") + ": no such file or directory");
}

}  // namespace
}  // namespace tarvi::inspect
