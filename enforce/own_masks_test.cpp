/*
 * Plays removals and give-backs on a small model of a host and checks which mask each task ends
 * with. The model holds the tasks' masks itself and tells the memory what a walk would: Taken,
 * Narrowed and Settled for a removal, then GiveBackMask, GaveBack and Released for a give-back.
 * Time is a plain number, with start times and the moment of taking on one scale and mask reads
 * and choices on another, so a test decides who was born before a CPU was taken. Loading, joining
 * and pruning are called on the memory directly.
 */
#include "enforce/own_masks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "testsupport/fixture_tree.h"

namespace tarvi::enforce {
namespace {

// One host of tasks and the memory, moved the way the walks move them.
struct host {
  explicit host(const std::string& path) : masks(path) {}

  struct t {
    uint64_t start;
    cpuSet mask;
  };
  void add(pid_t tid, uint64_t start, std::initializer_list<uint32_t> cpus) {
    tasks[tid] = {start, cpuSet::Of(cpus)};
  }
  // A record's CPUs taken at `now` from every task allowed on them and on another CPU.
  void take(std::initializer_list<uint32_t> cpus, uint64_t now) {
    const cpuSet r = cpuSet::Of(cpus);
    masks.Taken(r, now);
    // Narrowing runs between Taken and Settled, as in a walk. While a CPU is not settled the
    // memory cannot rely on knowing every narrowed task, and a give-back would add the CPU to
    // whoever lacks it.
    for (auto& [tid, task] : tasks) narrow(tid, r);
    masks.Settled(r);
  }
  void narrow(pid_t tid, const cpuSet& r) {
    t& task = tasks[tid];
    cpuSet next = cpus::Without(task.mask, r);
    // A task allowed on nothing but the taken CPUs keeps its mask, since an empty one cannot be
    // set, and a task without them has nothing to remember.
    if (next.Empty() || next == task.mask) return;
    // The clock moves on with each read and each choice, because Chose ignores a choice that is
    // not later than the read of the mask.
    masks.Narrowed(tid, task.start, task.mask, next, ++clock);
    task.mask = next;
  }
  // The owner sets the task's mask (`seen`: the kernel saw it).
  void set(pid_t tid, std::initializer_list<uint32_t> cpus, bool seen) {
    tasks[tid].mask = cpuSet::Of(cpus);
    // An unseen change reaches the memory only through the mask, which then differs from the one
    // the removal wrote.
    if (seen) masks.Chose(tid, tasks[tid].start, ++clock);
  }
  void giveBack(std::initializer_list<uint32_t> cpus) {
    const cpuSet r = cpuSet::Of(cpus);
    for (auto& [tid, task] : tasks) {
      if (cpus::Without(r, task.mask).Empty()) continue;  // lacks none of them
      std::optional<cpuSet> next = masks.GiveBackMask(tid, task.start, task.mask, r);
      if (!next) continue;
      task.mask = *next;
      masks.GaveBack(tid, task.start, *next);
    }
    // Released comes after the loop because GiveBackMask still needs the time each CPU was taken;
    // without it the CPU would be added to every task that lacks it.
    masks.Released(r);
  }
  std::vector<uint32_t> cpusOf(pid_t tid) { return cpus::ListOf(tasks[tid].mask); }

  OwnMasks masks;
  std::map<pid_t, t> tasks;
  uint64_t clock = 0;
};

TEST(OwnMasksTest, GiveBackPerTask) {
  struct Row {
    const char* name;
    uint64_t start;                              // the record is taken at 100
    std::initializer_list<uint32_t> mask;        // the task's mask at its start
    std::function<void(host&, pid_t)> meantime;  // while the record lives
    std::vector<uint32_t> want;                  // after the give-back
  };
  // In the row seen by the kernel the pin equals the mask the removal left, {0, 2, 3}, so the
  // choice reported through Chose is all that tells it from an untouched task. In the unseen row
  // the task started at 150, after the taking at 100, and has no entry, so CPU 1 is added to {0}.
  // In the last row the entry has start 50 and the task 160: the entry is passed over and the
  // newcomer is treated as born without CPU 1.
  const Row rows[] = {
      {.name = "narrowed, never touched since", .start = 50, .mask = {0, 1, 2, 3},
       .want = {0, 1, 2, 3}},
      {.name = "pinned off the CPU before the record", .start = 50, .mask = {0}, .want = {0}},
      {.name = "pinned itself while the record lived", .start = 50, .mask = {0, 1, 2, 3},
       .meantime = [](host& h, pid_t tid) { h.set(tid, {0}, false); }, .want = {0}},
      {.name = "pinned itself to the CPUs it was left, seen by the kernel", .start = 50,
       .mask = {0, 1, 2, 3},
       .meantime = [](host& h, pid_t tid) { h.set(tid, {0, 2, 3}, true); }, .want = {0, 2, 3}},
      {.name = "widened itself, corrected, gets what it asked for", .start = 50, .mask = {0, 2},
       .meantime =
           [](host& h, pid_t tid) {
             // Chose drops this choice, as the task started at 50, before the CPU was taken. CPU 1
             // comes back because the narrowing below remembers {0, 1} as the mask before it.
             h.set(tid, {0, 1}, true);
             h.narrow(tid, cpuSet::Of({1}));
           },
       .want = {0, 1}},
      {.name = "born while the record lived", .start = 150, .mask = {0, 2, 3},
       .want = {0, 1, 2, 3}},
      {.name = "born while the record lived, chose its mask", .start = 150, .mask = {0, 2, 3},
       .meantime = [](host& h, pid_t tid) { h.set(tid, {0}, true); }, .want = {0}},
      {.name = "born while the record lived, chose unseen: cannot tell", .start = 150,
       .mask = {0, 2, 3}, .meantime = [](host& h, pid_t tid) { h.set(tid, {0}, false); },
       .want = {0, 1}},
      {.name = "its id taken by a task born later", .start = 50, .mask = {0, 1, 2, 3},
       .meantime = [](host& h, pid_t tid) { h.tasks[tid] = {160, cpuSet::Of({0, 2})}; },
       .want = {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::FixtureTree tree;
    host h(tree.Path("masks.json"));
    // Born after the record: not there when it is taken.
    if (row.start < 100) h.add(7, row.start, row.mask);
    h.take({1}, 100);
    if (row.start >= 100) h.add(7, row.start, row.mask);
    if (row.meantime) row.meantime(h, 7);
    h.giveBack({1});
    EXPECT_EQ(h.cpusOf(7), row.want);
    // Released empties the memory once no CPU is held, including the entries of tasks that kept
    // their own pin and never reached GaveBack.
    EXPECT_TRUE(h.masks.Snapshot().tasks.empty());
  }
}

TEST(OwnMasksTest, OverlappingRecordsShareOneMemory) {
  testsupport::FixtureTree tree;
  host h(tree.Path("masks.json"));
  h.add(7, 50, {0, 1, 2, 3});
  h.add(8, 50, {0, 2});
  h.take({1}, 100);
  h.add(9, 150, {0, 2, 3});  // born while only the first record lived
  h.take({2}, 200);
  // The second removal found the mask the first one wrote, {0, 2, 3}, so the remembered mask stays
  // {0, 1, 2, 3}.
  EXPECT_EQ(h.cpusOf(7), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(h.cpusOf(9), (std::vector<uint32_t>{0, 3}));
  h.giveBack({1});
  EXPECT_EQ(h.cpusOf(7), (std::vector<uint32_t>{0, 1, 3}));
  // Its remembered mask is {0, 2}, but CPU 2 is still held, which leaves {0}: nothing to write.
  EXPECT_EQ(h.cpusOf(8), (std::vector<uint32_t>{0}));
  EXPECT_EQ(h.cpusOf(9), (std::vector<uint32_t>{0, 1, 3}));
  h.giveBack({2});
  EXPECT_EQ(h.cpusOf(7), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(h.cpusOf(8), (std::vector<uint32_t>{0, 2}));
  // CPU 1 survives this second give-back because GaveBack added it to the remembered mask, {0, 2,
  // 3}, after the first. Born at 150, the task is older than the taking of CPU 2 at 200, so CPU 2
  // comes from that mask too.
  EXPECT_EQ(h.cpusOf(9), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(h.masks.Snapshot(), inspect::OwnMasksState{});
}

TEST(OwnMasksTest, SurvivesARestart) {
  testsupport::FixtureTree tree;
  host h(tree.Path("masks.json"));
  h.add(7, 50, {0, 1, 2, 3});
  h.add(8, 50, {0});
  h.add(10, 50, {0, 1});
  h.take({1}, 100);
  h.add(9, 150, {0, 2, 3});
  h.set(9, {0}, true);
  ASSERT_FALSE(h.masks.Save());
  ASSERT_FALSE(h.masks.Save());  // nothing changed: nothing written

  host again(tree.Path("masks.json"));
  // The tasks outlive the daemon with the masks they had; what the new memory knows of them comes
  // from the file.
  again.tasks = h.tasks;
  again.tasks.erase(10);  // ended while no daemon ran
  again.tasks[11] = {50, cpuSet::Of({0})};
  OwnMasks::Loaded l = again.masks.Load([&](pid_t tid) -> std::optional<uint64_t> {
    auto it = again.tasks.find(tid);
    if (it == again.tasks.end()) return std::nullopt;
    return it->second.start;
  });
  EXPECT_TRUE(l.found);
  EXPECT_FALSE(l.err);
  EXPECT_EQ(again.masks.Snapshot().tasks.size(), 1u);  // task 7 alone
  // Empty means that CPU 1 came back from the file as held and settled, so it can be given back
  // exactly.
  EXPECT_TRUE(again.masks.Join(cpuSet::Of({1})).Empty());
  again.giveBack({1});
  EXPECT_EQ(again.cpusOf(7), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(again.cpusOf(8), (std::vector<uint32_t>{0}));
  EXPECT_EQ(again.cpusOf(9), (std::vector<uint32_t>{0}));
  // Task 11 is unknown to the memory, but it started at 50, before the taking at 100, so its lack
  // of CPU 1 is its own.
  EXPECT_EQ(again.cpusOf(11), (std::vector<uint32_t>{0}));
}

TEST(OwnMasksTest, WithoutTheMemoryTheCpusAreAddedAsToAnyTask) {
  struct Row {
    const char* name;
    const char* file;  // nullptr: none
    bool found;
    bool err;
  };
  const Row rows[] = {
      {.name = "no file", .file = nullptr, .found = false, .err = false},
      {.name = "unreadable", .file = "{", .found = false, .err = true},
      {.name = "a removal that did not finish",
       .file = R"({"cpus":[[1,100,0]],"tasks":[],"chose":[]})", .found = true, .err = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::FixtureTree tree;
    if (row.file != nullptr) tree.File("masks.json", row.file);
    host h(tree.Path("masks.json"));
    h.add(8, 50, {0});
    OwnMasks::Loaded l = h.masks.Load([](pid_t) { return uint64_t{50}; });
    EXPECT_EQ(l.found, row.found);
    EXPECT_EQ(static_cast<bool>(l.err), row.err);
    // CPU 2 is in none of the files, and CPU 1 is either missing too or held without being
    // settled.
    EXPECT_EQ(cpus::ListOf(h.masks.Join(cpuSet::Of({1, 2}))), (std::vector<uint32_t>{1, 2}));
    h.giveBack({1});
    // After a finished removal at 100 this task, started at 50, would have kept {0}.
    EXPECT_EQ(h.cpusOf(8), (std::vector<uint32_t>{0, 1}));
  }
}

TEST(OwnMasksTest, PrunesGoneTasksOnceTheMemoryHasDoubled) {
  testsupport::FixtureTree tree;
  host h(tree.Path("masks.json"));
  // 1500 entries are above the first threshold of 1024, so the first prune looks at the narrowed
  // tasks.
  for (pid_t tid = 1; tid <= 1500; tid++) h.add(tid, 50, {0, 1});
  h.take({1}, 100);
  std::map<pid_t, uint64_t> alive;
  for (pid_t tid = 1; tid <= 1500; tid += 2) alive[tid] = 50;
  alive[2] = 60;  // its id taken by another task
  auto startOf = [&](pid_t tid) -> std::optional<uint64_t> {
    auto it = alive.find(tid);
    if (it == alive.end()) return std::nullopt;
    return it->second;
  };
  // The 750 even ids go, id 2 among them because its start is now 60 and not 50.
  EXPECT_EQ(h.masks.PruneGone(startOf), 750u);
  EXPECT_EQ(h.masks.Snapshot().tasks.size(), 750u);
  // Below twice what is left: not looked at again.
  alive.clear();
  // The threshold is now twice the 750 left, 1500, so the narrowed tasks are not looked at
  // although none is alive.
  EXPECT_EQ(h.masks.PruneGone(startOf), 0u);
  EXPECT_EQ(h.masks.Snapshot().tasks.size(), 750u);
}

TEST(OwnMasksTest, ForgetsGoneTasksThatChoseAtEveryPrune) {
  testsupport::FixtureTree tree;
  host h(tree.Path("masks.json"));
  for (pid_t tid = 1; tid <= 10; tid++) h.add(tid, 50, {0, 1});
  h.take({1}, 100);
  // Born while CPU 1 is held, each sets its own mask.
  for (pid_t tid = 20; tid < 24; tid++) {
    h.add(tid, 150, {0});
    // Started at 150, after the taking at 100, so the memory keeps the choice; an older task's
    // would be dropped.
    h.set(tid, {0}, true);
  }
  ASSERT_EQ(h.masks.Snapshot().chose.size(), 4u);
  std::map<pid_t, uint64_t> alive = {{20, 150}, {21, 170}};  // 21: its id reused since
  for (pid_t tid = 1; tid <= 10; tid++) alive[tid] = 50;
  auto startOf = [&](pid_t tid) -> std::optional<uint64_t> {
    auto it = alive.find(tid);
    if (it == alive.end()) return std::nullopt;
    return it->second;
  };
  // Far below the size at which the narrowed tasks are looked at again.
  EXPECT_EQ(h.masks.PruneGone(startOf), 3u);
  EXPECT_EQ(h.masks.Snapshot().chose, (std::map<pid_t, uint64_t>{{20, 150}}));
  EXPECT_EQ(h.masks.Snapshot().tasks.size(), 10u);
  // The file follows at the next write.
  ASSERT_FALSE(h.masks.Save());
  Result<std::optional<inspect::OwnMasksState>> file =
      inspect::ReadOwnMasksFile(tree.Path("masks.json"));
  // Both are checked because a missing file reads without an error but holds no state.
  ASSERT_TRUE(file.Ok() && file.Value());
  EXPECT_EQ(file.Value()->chose.size(), 1u);
}

TEST(OwnMasksTest, JoinDropsCpusNoRecordHolds) {
  testsupport::FixtureTree tree;
  host h(tree.Path("masks.json"));
  h.add(7, 50, {0, 1, 2, 3});
  h.take({1}, 100);
  h.take({2}, 100);
  EXPECT_TRUE(h.masks.Join(cpuSet::Of({2})).Empty());
  EXPECT_EQ(h.masks.Snapshot().cpus.size(), 1u);
  // Task 7 stays remembered while CPU 2 is held; the entry goes when the next Join leaves no CPU.
  EXPECT_EQ(h.masks.Snapshot().tasks.size(), 1u);
  EXPECT_TRUE(h.masks.Join(cpuSet{}).Empty());
  EXPECT_EQ(h.masks.Snapshot(), inspect::OwnMasksState{});
}

}  // namespace
}  // namespace tarvi::enforce
