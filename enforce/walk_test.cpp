#include "enforce/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cpus/task_flags.h"
#include "enforce/own_masks.h"
#include "testsupport/fake_procs.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"
#include "utils/task_dir.h"

namespace tarvi::enforce {
namespace {

using cpus::ListOf;
using cpus::MaskFromList;
using testsupport::AddProcess;
using testsupport::FakeAffinity;
using testsupport::FixtureTree;
using testsupport::kUserFlags;
using testsupport::StatLine;
using Cpus = std::vector<uint32_t>;

TEST(ProcessAffinityTest, Table) {
  struct Row {
    const char* name;
    Direction dir;
    Cpus mask, current;
    bool act;
    Cpus want;
  };
  const Row rows[] = {
      {.name = "remove 2,3 from 0-7", .dir = Direction::Remove, .mask = {2, 3},
       .current = {0, 1, 2, 3, 4, 5, 6, 7}, .act = true, .want = {0, 1, 4, 5, 6, 7}},
      {.name = "remove leaves nothing", .dir = Direction::Remove, .mask = {2, 3},
       .current = {2, 3}, .act = false},
      {.name = "remove, already off", .dir = Direction::Remove, .mask = {2, 3},
       .current = {0, 1}, .act = false},
      {.name = "remove empty mask", .dir = Direction::Remove, .mask = {}, .current = {0, 1},
       .act = false},
      {.name = "give back to 0,1", .dir = Direction::GiveBack, .mask = {2, 3},
       .current = {0, 1}, .act = true, .want = {0, 1, 2, 3}},
      {.name = "give back, already on", .dir = Direction::GiveBack, .mask = {2, 3},
       .current = {0, 1, 2, 3, 4, 5, 6, 7}, .act = false},
      {.name = "remove across words", .dir = Direction::Remove, .mask = {63, 64},
       .current = {62, 63, 64, 65, 1023}, .act = true, .want = {62, 65, 1023}},
      {.name = "give back 1023", .dir = Direction::GiveBack, .mask = {1023}, .current = {0},
       .act = true, .want = {0, 1023}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<cpuSet> got = processAffinity(row.dir, cpus::MaskFromList(row.mask), cpus::MaskFromList(row.current));
    ASSERT_EQ(got.has_value(), row.act);
    if (got) {
      EXPECT_EQ(cpus::ListOf(*got), row.want);
    }
  }
}

// A proc tree with one process of two threads, a kernel thread whose affinity is pinned and
// a process whose name has blanks and parentheses.
struct Host {
  FixtureTree tree;
  FakeAffinity fake;
  Host() {
    AddProcess(tree, fake, 100, {100, 101}, {0, 1, 2, 3});
    AddProcess(tree, fake, 2, {2}, {0, 1, 2, 3}, 0x04208040, "kthreadd");
    AddProcess(tree, fake, 300, {300}, {0, 1, 2, 3}, kUserFlags, "x) S 1 1 1 0 -1 69238848 (y");
    tree.File("proc/self/stat", "not a task");
    tree.File("proc/uptime", "1 2");
  }
  std::string proc() const { return tree.GetRoots().proc; }
};

TEST(IterateAllProcessesTest, RemoveAndGiveBack) {
  Host h;
  PassResult r = iterateAllProcesses(h.fake, h.proc(), cpus::MaskFromList({2}), Direction::Remove);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(h.fake.Cpus(100), (Cpus{0, 1, 3}));
  EXPECT_EQ(h.fake.Cpus(101), (Cpus{0, 1, 3}));
  EXPECT_EQ(h.fake.Cpus(300), (Cpus{0, 1, 3}));
  EXPECT_EQ(h.fake.Cpus(2), (Cpus{0, 1, 2, 3}));  // the flag exempts it

  ASSERT_FALSE(ProcessCpus(h.fake, h.proc(), {2}, Direction::GiveBack));
  for (pid_t t : {100, 101, 300, 2}) EXPECT_EQ(h.fake.Cpus(t), (Cpus{0, 1, 2, 3})) << t;
}

// Threads of a process whose main thread needs no change are still moved off, and given back
// when the main thread has already widened itself again.
TEST(IterateAllProcessesTest, EveryThreadOfEveryProcess) {
  Host h;
  h.fake.Add(100, {0, 1});  // main thread pinned off CPU 2, its worker is not
  PassResult r = iterateAllProcesses(h.fake, h.proc(), cpus::MaskFromList({2}), Direction::Remove);
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(h.fake.Cpus(100), (Cpus{0, 1}));
  EXPECT_EQ(h.fake.Cpus(101), (Cpus{0, 1, 3}));

  h.fake.Add(100, {0, 1, 2, 3});  // the main thread resets its own mask
  ASSERT_FALSE(ProcessCpus(h.fake, h.proc(), {2}, Direction::GiveBack));
  for (pid_t t : {100, 101, 300}) EXPECT_EQ(h.fake.Cpus(t), (Cpus{0, 1, 2, 3})) << t;
}

// A pass split across workers reaches every thread once; run it with more workers than CPUs so
// the batches really interleave.
TEST(IterateAllProcessesTest, WorkersShareThePass) {
  FixtureTree tree;
  FakeAffinity fake;
  constexpr pid_t kProcs = 200;
  for (pid_t p = 0; p < kProcs; p++) {
    pid_t pid = 1000 + p * 4;
    AddProcess(tree, fake, pid, {pid, pid + 1, pid + 2}, {0, 1, 2, 3});
  }
  for (auto [workers, split] : {std::pair{1, Split::ByTask}, {3, Split::ByTask}, {8, Split::ByTask},
                                {1, Split::ByProcess}, {3, Split::ByProcess}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers, by "
                                    << (split == Split::ByTask ? "task" : "process"));
    PassResult r = iterateAllProcesses(fake, tree.GetRoots().proc, cpus::MaskFromList({1}),
                                       Direction::Remove, workers, nullptr, Own::InPass, split);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.changed, kProcs);
    EXPECT_EQ(fake.Sets().size(), static_cast<size_t>(3 * kProcs));
    for (pid_t p = 0; p < kProcs; p++) {
      for (pid_t t = 0; t < 3; t++) ASSERT_EQ(fake.Cpus(1000 + p * 4 + t), (Cpus{0, 2, 3}));
    }
    ASSERT_FALSE(ProcessCpus(fake, tree.GetRoots().proc, {1}, Direction::GiveBack, workers));
    EXPECT_EQ(fake.Sets().size(), static_cast<size_t>(6 * kProcs));
    fake.ClearSets();
  }
}

// The walk's own process is handled apart: last when removing, so its workers keep every CPU
// for the pass, and first when giving back, so they start with the CPUs given back.
TEST(IterateAllProcessesTest, OwnProcessLastWhenRemovingFirstWhenGivingBack) {
  FixtureTree tree;
  FakeAffinity fake;
  const pid_t self = ::getpid();
  for (pid_t pid = 10; pid < 200; pid += 2) AddProcess(tree, fake, pid, {pid}, {0, 1});
  AddProcess(tree, fake, self, {self}, {0, 1});
  for (auto [dir, split] : {std::pair{Direction::Remove, Split::ByTask},
                            {Direction::GiveBack, Split::ByTask},
                            {Direction::Remove, Split::ByProcess},
                            {Direction::GiveBack, Split::ByProcess}}) {
    fake.ClearSets();
    PassResult r = iterateAllProcesses(fake, tree.GetRoots().proc, cpus::MaskFromList({1}), dir, 3,
                                       nullptr, Own::InPass, split);
    EXPECT_EQ(r.changed, 96);
    std::vector<FakeAffinity::SetCall> sets = fake.Sets();
    ASSERT_EQ(sets.size(), 96u);
    EXPECT_EQ((dir == Direction::Remove ? sets.back() : sets.front()).tid, self);
  }
}

// The unlocked first read may see the flagged task, but it is never written.
TEST(IterateAllProcessesTest, FlaggedTaskIsNeverChanged) {
  FixtureTree tree;
  FakeAffinity fake;
  AddProcess(tree, fake, 2, {2, 3}, {0, 1}, cpus::kNoSetAffinityFlag);
  PassResult r = iterateAllProcesses(fake, tree.GetRoots().proc, cpus::MaskFromList({1}), Direction::Remove);
  EXPECT_EQ(r.changed, 0);
  EXPECT_TRUE(fake.Sets().empty());
  EXPECT_EQ(fake.Cpus(3), (Cpus{0, 1}));
}

TEST(IterateAllProcessesTest, MissingProcIsAnError) {
  FixtureTree tree;
  FakeAffinity fake;
  PassResult r = iterateAllProcesses(fake, tree.GetRoots().proc, cpus::MaskFromList({1}), Direction::Remove);
  EXPECT_EQ(r.err, kErrOpenProc);
  EXPECT_EQ(ProcessCpus(fake, tree.GetRoots().proc, {1}, Direction::Remove), kErrOpenProc);
}

// Tasks that exit while a pass reaches them are normal: logged at debug level, never as errors.
TEST(IterateAllProcessesTest, VanishedTasksAreSkippedQuietly) {
  testsupport::LogCapture logs;
  FixtureTree tree;
  FakeAffinity fake;
  AddProcess(tree, fake, 10, {10}, {0, 1});
  tree.Dir("proc/11");  // exited between the listing and the open of its stat file
  fake.Add(11, {0, 1});
  AddProcess(tree, fake, 12, {12, 13}, {0, 1});
  tree.Dir("proc/12/task/14");  // a thread that is gone
  fake.Add(14, {0, 1});
  tree.Dir("proc/15");  // gone before even its mask could be read
  PassResult r = iterateAllProcesses(fake, tree.GetRoots().proc, cpus::MaskFromList({1}), Direction::Remove);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(fake.Cpus(13), (Cpus{0}));
  std::string text = logs.Text();
  for (const std::string& want : std::vector<std::string>{
           "level=debug msg=\"stat file open fails open " + tree.Path("proc/11/stat") +
            ": no such file or directory\"",
        "level=debug msg=\"stat file open fails open " + tree.Path("proc/12/task/14/stat"),
        "level=debug msg=\"pid 11 tid dir open fail:open " + tree.Path("proc/11/task"),
        "level=debug msg=\"iterate threads for 11 failed:open "}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("level=error"), std::string::npos) << text;
}

TEST(IterateAllProcessesTest, UnreadableThreadDirIsLoggedTwice) {
  testsupport::LogCapture logs;
  FixtureTree tree;
  FakeAffinity fake;
  tree.File("proc/20/stat", StatLine(20, "x", kUserFlags));
  fake.Add(20, {0, 1});
  PassResult r = iterateAllProcesses(fake, tree.GetRoots().proc, cpus::MaskFromList({1}), Direction::Remove);
  EXPECT_EQ(r.changed, 1);
  std::string text = logs.Text();
  EXPECT_NE(text.find("pid 20 tid dir open fail:open "), std::string::npos) << text;
  EXPECT_NE(text.find("iterate threads for 20 failed:open "), std::string::npos) << text;
}

TEST(ProcessCpusTest, PassCount) {
  struct Row {
    const char* name;
    Direction dir;
    Cpus cpus;
    int failSetErr;   // writes to task 31 fail with this errno
    Cpus confine31;   // task 31 confined like a cpuset
    size_t wantSets;  // writes attempted on task 31
  };
  const Row rows[] = {
      {.name = "empty list: one pass, nothing", .dir = Direction::Remove, .cpus = {},
       .wantSets = 0},
      {.name = "already right: one pass", .dir = Direction::GiveBack, .cpus = {1},
       .wantSets = 0},
      {.name = "changed then steady", .dir = Direction::Remove, .cpus = {1}, .wantSets = 1},
      {.name = "write keeps failing: five passes", .dir = Direction::Remove, .cpus = {1},
       .failSetErr = EPERM, .wantSets = 5},
      {.name = "confined by cpuset: five passes", .dir = Direction::GiveBack, .cpus = {3},
       .confine31 = {0, 1}, .wantSets = 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture logs;
    FixtureTree tree;
    FakeAffinity fake;
    AddProcess(tree, fake, 31, {31, 32}, {0, 1});
    if (row.failSetErr != 0) fake.FailSet(31, row.failSetErr);
    if (!row.confine31.empty()) fake.Confine(31, row.confine31);
    ASSERT_FALSE(ProcessCpus(fake, tree.GetRoots().proc, row.cpus, row.dir));
    size_t sets = 0;
    for (const auto& s : fake.Sets()) sets += s.tid == 31;
    EXPECT_EQ(sets, row.wantSets);
    if (row.failSetErr != 0) {
      EXPECT_NE(logs.Text().find("pid:31 tid:0 setaffinity fails:operation not permitted"),
                std::string::npos);
    }
  }
}

TEST(ProcessPidAffinityTest, ALockOnTheStatFileDelaysNothing) {
  // Anyone may open a task's stat file and lock it; the write goes ahead all the same.
  struct Row {
    const char* name;
    int lock;
    bool listed;  // through updateTask (read first), else processPidAffinity
  };
  const Row rows[] = {
      {.name = "shared lock, pass", .lock = LOCK_SH, .listed = true},
      {.name = "exclusive lock, pass", .lock = LOCK_EX, .listed = true},
      {.name = "shared lock, direct", .lock = LOCK_SH, .listed = false},
      {.name = "exclusive lock, direct", .lock = LOCK_EX, .listed = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureTree tree;
    FakeAffinity fake;
    AddProcess(tree, fake, 40, {40}, {0, 1});
    const std::string stat = tree.Path("proc/40/stat");
    int fd = ::open(stat.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, row.lock), 0);
    std::promise<bool> changed;
    std::future<bool> done = changed.get_future();
    std::thread pass([&] {
      const cpuSet one = cpus::MaskFromList({1});
      changed.set_value(row.listed
                            ? updateTask(fake, one, 40, 0, stat.c_str(), Direction::Remove)
                            : processPidAffinity(fake, one, 40, 0, stat.c_str(), Direction::Remove));
    });
    // A generous bound: a write that waited for the lock would wait until it is dropped.
    const bool inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(fd);
    pass.join();
    ASSERT_TRUE(inTime) << "the write waited for the stat file's lock";
    EXPECT_TRUE(done.get());
    EXPECT_EQ(fake.Cpus(40), (Cpus{0}));
  }
}

TEST(WalkMemoryTest, GivesBackWhatTheMemorySays) {
  FixtureTree tree;
  FakeAffinity fake;
  const std::string proc = tree.GetRoots().proc;
  // Before the record: a process with a thread pinned to CPU 0, both started at tick 50.
  AddProcess(tree, fake, 10, {10, 11}, {0, 1, 2, 3});
  fake.Add(11, {0});
  tree.File("proc/10/stat", StatLine(10, "sleeper", kUserFlags, 50));
  tree.File("proc/10/task/10/stat", StatLine(10, "sleeper", kUserFlags, 50));
  tree.File("proc/10/task/11/stat", StatLine(11, "sleeper", kUserFlags, 50));
  OwnMasks memory(tree.Path("masks.json"));
  const cpuSet one = MaskFromList({1});
  memory.Taken(one, 100);
  EXPECT_EQ(iterateAllProcesses(fake, proc, one, Direction::Remove, 2, &memory).changed, 1);
  memory.Settled(one);
  EXPECT_EQ(fake.Cpus(10), (Cpus{0, 2, 3}));
  // Born while the record lives, with the narrowed mask; and one whose mask its owner set.
  AddProcess(tree, fake, 20, {20}, {0, 2, 3});
  tree.File("proc/20/stat", StatLine(20, "sleeper", kUserFlags, 150));
  tree.File("proc/20/task/20/stat", StatLine(20, "sleeper", kUserFlags, 150));
  AddProcess(tree, fake, 30, {30}, {0, 1, 2, 3});
  tree.File("proc/30/stat", StatLine(30, "sleeper", kUserFlags, 50));
  tree.File("proc/30/task/30/stat", StatLine(30, "sleeper", kUserFlags, 50));
  EXPECT_TRUE(updateListedTask(fake, proc, one, {.pid = 30, .tid = 30}, Direction::Remove,
                               &memory));
  fake.Add(30, {2});

  for (int pass = 0; pass < 2; pass++) {
    iterateAllProcesses(fake, proc, one, Direction::GiveBack, 2, &memory);
  }
  EXPECT_EQ(fake.Cpus(10), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(fake.Cpus(11), (Cpus{0}));
  EXPECT_EQ(fake.Cpus(20), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(fake.Cpus(30), (Cpus{2}));
  // A pass that finds nothing to give back changes nothing, and does not open the pinned
  // thread again.
  EXPECT_EQ(memory.Kept(11), MaskFromList({0}));
  EXPECT_EQ(iterateAllProcesses(fake, proc, one, Direction::GiveBack, 2, &memory).changed, 0);
  memory.Released(one);
  EXPECT_EQ(memory.Kept(11), std::nullopt);
}

TEST(WalkMemoryTest, RemembersTheMaskTheKernelApplied) {
  FixtureTree tree;
  FakeAffinity fake;
  const std::string proc = tree.GetRoots().proc;
  AddProcess(tree, fake, 40, {40}, {0, 1});
  fake.Confine(40, {0, 1});  // its cpuset, or the CPUs that exist: CPU 2 never reaches its mask
  tree.File("proc/40/stat", StatLine(40, "sleeper", kUserFlags, 50));
  tree.File("proc/40/task/40/stat", StatLine(40, "sleeper", kUserFlags, 50));
  OwnMasks memory(tree.Path("masks.json"));
  const cpuSet one = MaskFromList({1});
  const cpuSet two = MaskFromList({2});
  memory.Taken(one, 100);
  iterateAllProcesses(fake, proc, one, Direction::Remove, 2, &memory);
  memory.Settled(one);
  ASSERT_EQ(fake.Cpus(40), (Cpus{0}));
  // CPU 2, whose removal the memory never saw, given back while CPU 1 is held: the write asks
  // for CPU 2 and the kernel leaves it out.
  iterateAllProcesses(fake, proc, two, Direction::GiveBack, 2, &memory);
  ASSERT_EQ(fake.Cpus(40), (Cpus{0}));
  // The mask it has is still the one we set: CPU 1 comes back.
  for (int pass = 0; pass < 2; pass++) {
    iterateAllProcesses(fake, proc, one, Direction::GiveBack, 2, &memory);
  }
  EXPECT_EQ(fake.Cpus(40), (Cpus{0, 1}));
}

TEST(WalkMemoryTest, ReadsBackOnlyWhatTheKernelMayHaveCut) {
  // Reads of the mask per write: the one that finds the task needs a change, and the read-back
  // where the kernel may have applied less than asked and the memory still needs to know.
  struct Row {
    const char* name;
    Direction dir;
    Cpus held;      // CPUs held before the pass
    int wantGets;   // reads made by the pass over the task
  };
  const Row rows[] = {
      {.name = "remove: a narrower mask is applied as it is", .dir = Direction::Remove,
       .held = {1}, .wantGets = 1},
      {.name = "give-back of the last CPU held: forgotten anyway", .dir = Direction::GiveBack,
       .held = {1}, .wantGets = 1},
      {.name = "give-back while CPU 3 stays held: read back", .dir = Direction::GiveBack,
       .held = {1, 3}, .wantGets = 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureTree tree;
    FakeAffinity fake;
    const std::string proc = tree.GetRoots().proc;
    const cpuSet one = MaskFromList({1});
    AddProcess(tree, fake, 40, {40}, {0, 1, 2});
    tree.File("proc/40/stat", StatLine(40, "sleeper", kUserFlags, 50));
    OwnMasks memory(tree.Path("masks.json"));
    memory.Taken(MaskFromList(row.held), 100);
    if (row.dir == Direction::GiveBack) {
      ASSERT_TRUE(updateListedTask(fake, proc, one, {.pid = 40, .tid = 40}, Direction::Remove,
                                   &memory));
      ASSERT_EQ(fake.Cpus(40), (Cpus{0, 2}));
    }
    memory.Settled(MaskFromList(row.held));
    const int before = fake.Gets();
    TaskPath path(proc);
    path.Add("/40/stat");
    EXPECT_TRUE(updateTask(fake, one, 40, 0, path.c_str(), row.dir, &memory));
    EXPECT_EQ(fake.Gets() - before, row.wantGets);
    EXPECT_EQ(fake.Cpus(40), row.dir == Direction::Remove ? (Cpus{0, 2}) : (Cpus{0, 1, 2}));
  }
}

TEST(IterateAllProcessesTest, SplitsTheTasksOfOneProcessAcrossWorkers) {
  FixtureTree tree;
  FakeAffinity fake;
  std::vector<pid_t> tids;
  for (pid_t tid = 100; tid < 164; tid++) tids.push_back(tid);
  AddProcess(tree, fake, 100, tids, {0, 1});
  // The first write waits for a write from another worker: one process is enough to keep two
  // workers busy.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> writers;
  fake.OnSet([&](pid_t) {
    std::unique_lock<std::mutex> g(mu);
    writers.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(5), [&] { return writers.size() > 1; });
  });
  PassResult r = iterateAllProcesses(fake, tree.GetRoots().proc, MaskFromList({1}),
                                     Direction::Remove, 2);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(writers.size(), 2u);
  for (pid_t tid : tids) EXPECT_EQ(fake.Cpus(tid), (Cpus{0})) << tid;
}

TEST(PassCpusTest, LetsTheCallingThreadOntoTheCpusForItsLife) {
  struct Row {
    const char* name;
    Cpus own, extra, confine;
    Cpus during;
    int workers;
  };
  const Row rows[] = {
      {.name = "widened", .own = {0}, .extra = {1, 2}, .during = {0, 1, 2}, .workers = 3},
      {.name = "already there", .own = {0, 1}, .extra = {1}, .during = {0, 1}, .workers = 2},
      {.name = "its cpuset lacks them", .own = {0}, .extra = {1}, .confine = {0},
       .during = {0}, .workers = 1},
  };
  const pid_t tid = ::gettid();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAffinity fake;
    fake.Add(tid, row.own);
    if (!row.confine.empty()) fake.Confine(tid, row.confine);
    {
      PassCpus pass(fake, MaskFromList(row.extra));
      EXPECT_EQ(fake.Cpus(tid), row.during);
      EXPECT_EQ(pass.Workers(), row.workers);
    }
    EXPECT_EQ(fake.Cpus(tid), row.own);
  }
}

TEST(ProcessCpusTest, RemovalLeavesOurOwnThreadsUntilItsPassesAreDone) {
  FixtureTree tree;
  FakeAffinity fake;
  const pid_t self = ::getpid();
  AddProcess(tree, fake, self, {self}, {0, 1});
  AddProcess(tree, fake, 31, {31, 32}, {0, 1});
  // Every write to another task finds our process still on CPU 1.
  std::vector<Cpus> ownDuring;
  std::mutex mu;
  fake.OnSet([&](pid_t tid) {
    if (tid == self) return;
    std::lock_guard<std::mutex> g(mu);
    ownDuring.push_back(fake.Cpus(self));
  });
  ASSERT_FALSE(ProcessCpus(fake, tree.GetRoots().proc, {1}, Direction::Remove, 2));
  ASSERT_EQ(ownDuring.size(), 2u);
  for (const Cpus& c : ownDuring) EXPECT_EQ(c, (Cpus{0, 1}));
  EXPECT_EQ(fake.Cpus(self), (Cpus{0}));
  EXPECT_EQ(fake.Cpus(31), (Cpus{0}));
  EXPECT_EQ(fake.Cpus(32), (Cpus{0}));
}

}  // namespace
}  // namespace tarvi::enforce
