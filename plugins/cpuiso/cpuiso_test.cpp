/*
 * Runs the isolation plugin over a fixture tree and a fake set of task masks, and checks each
 * change where it shows: the answer to the caller, the in-memory table, runtime.json and the masks
 * left on the tasks. A create takes its CPUs from the other tasks and stores a record; a destroy
 * reverses both. Refused requests have to leave all of this as it was, and a create that fails
 * midway has to put it back. Hooks on the fake's mask writes and plain threads cover overlapping
 * calls, and a second plugin over the same tree stands for a restart.
 */
#include "plugins/cpuiso/cpuiso.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "inspect/irq_table.h"
#include "irq/steering.h"
#include "plugins/cpuiso/cpuiso_peer.h"
#include "store/storage.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::plugins::cpuiso {
namespace {

using testsupport::FakeAffinity;
using testsupport::FixtureTree;
using Cpus = std::vector<uint32_t>;

// A plugin over a fixture tree: one process with two threads on CPUs 0-3, an initialised
// store, and the plugin itself.
struct Env {
  // The order of declaration matters: storage and plugin take their roots from the tree, and the
  // plugin holds pointers to fake and storage, so it has to be built last and destroyed first.
  FixtureTree tree;
  FakeAffinity fake;
  store::Storage storage{tree.GetRoots()};
  Cpuiso plugin{{.roots = tree.GetRoots(), .ops = &fake, .storage = &storage}};

  // Without the process the tree has no proc directory, which CreateRollback uses to make the
  // enforcement walk fail.
  explicit Env(bool withProc = true) {
    // The members are already built at this point, but Init has yet to run, so the run directory
    // and the process are in place when it does.
    tree.Dir("run/tarvicd");
    if (withProc) AddProcess(tree, fake, 100, {100, 101}, {0, 1, 2, 3});
    EXPECT_FALSE(plugin.Init());
  }
  std::string stateFile() const { return tree.Read("run/tarvicd/runtime.json"); }
  // Makes every later store write fail.
  void breakStore() const {
    // A regular file cannot be renamed over a directory, whichever user runs the tests, whereas
    // permission bits would not stop root. The file has to go first, or the directory could not be
    // made under its name.
    std::filesystem::remove(tree.Path("run/tarvicd/runtime.json"));
    tree.Dir("run/tarvicd/runtime.json");
  }
  Error create(const std::string& id, const Cpus& cpus) {
    return plugin.CreateCPUIsolation(isoItem{id, cpus});
  }
};

// A list no caller may send is refused as invalid, with a warning naming the caller, before
// anything is recorded; a container that holds a record keeps that record's answers, and the
// older refusals keep theirs.
TEST(CpuisoTest, InvalidListsAreRefusedWithTheTableUnchanged) {
  Env env;
  env.tree.Mount("sys/fs/cgroup/cpuset", CGROUP_SUPER_MAGIC);
  // Both this list and the possible list below say 0-3, which is where "available:0-3" and "4
  // cpus" in the expected messages come from.
  env.tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", "0-3\n");
  env.tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0\n");
  env.tree.File("sys/devices/system/cpu/possible", "0-3\n");
  // Takes CPU 2 from the process, so the unchanged mask that every row compares with is {0, 1, 3}.
  ASSERT_FALSE(env.create("c1", {2}));
  const std::string state = env.stateFile();
  const std::map<uint32_t, std::string> table = env.plugin.GetIsolatedCpus();
  struct Row {
    const char* name;
    std::string id;
    Cpus cpus;
    std::string err;
    bool invalid;
  };
  // The rows for c1 pin the order of the checks. The length comes before the lookup of the record,
  // so a million entries are refused even for c1; the lookup comes before the look at the CPUs, so
  // {0} for c1 is a conflict and not "Contain 0 core".
  const Row rows[] = {
      {.name = "cpu 0", .id = "c2", .cpus = {3, 0}, .err = "Contain 0 core", .invalid = true},
      {.name = "outside the root cpuset",
       .id = "c2",
       .cpus = {5},
       .err = "requested CPUs are not available - requested 5, available:0-3",
       .invalid = true},
      {.name = "more entries than cpus",
       .id = "c2",
       .cpus = {3, 3, 3, 3, 3},
       .err = "cpu list of 5 entries is longer than the host's 4 cpus",
       .invalid = true},
      {.name = "a million entries, even for a held record",
       .id = "c1",
       .cpus = Cpus(1'000'000, 3),
       .err = "cpu list of 1000000 entries is longer than the host's 4 cpus",
       .invalid = true},
      {.name = "a held record answers first",
       .id = "c1",
       .cpus = {0},
       .err = "conflict happened in data of isolation "},
      {.name = "beyond the masks, as before",
       .id = "c2",
       .cpus = {1024},
       .err = "cpu 1024 is out of range, the highest cpu supported is 1023"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture logs(log::Level::Info);
    Cpuiso::Created got = env.plugin.Create(isoItem{row.id, row.cpus}, "pid 7 uid 1000 gid 1000");
    EXPECT_EQ(got.err.Message(), row.err);
    EXPECT_EQ(got.invalid, row.invalid);
    EXPECT_EQ(env.stateFile(), state);
    EXPECT_EQ(env.plugin.GetIsolatedCpus(), table);
    EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 3}));
    const std::string warning =
        "[API]:CreateCPUIsolation refused the request of pid 7 uid 1000 gid 1000: " + row.err;
    // Checks both directions: the warning must be there for an invalid list and must be absent for
    // the conflict and the out-of-range CPU.
    EXPECT_EQ(logs.Text().find(warning) != std::string::npos, row.invalid) << logs.Text();
  }
  // Within the cpuset it goes through.
  EXPECT_FALSE(env.plugin.Create(isoItem{"c2", {3}}, "pid 7 uid 0 gid 0").err);
}

TEST(CpuisoTest, CreateDestroyAndQuery) {
  Env env;
  EXPECT_EQ(env.stateFile(), R"({"cpuiso":{}})");
  ASSERT_FALSE(env.create("c1", {2, 3}));
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
  // An empty list still makes a record. It is stored as null, not [], and counts in
  // GetCPUIsolationInfo, but adds nothing to the table of isolated CPUs.
  ASSERT_FALSE(env.create("c2", {}));
  EXPECT_EQ(env.stateFile(),
            R"({"cpuiso":{"c1":{"UserID":"c1","CPUList":[2,3]},"c2":{"UserID":"c2","CPUList":null}}})");
  EXPECT_EQ(env.plugin.GetIsolatedCpus(), (std::map<uint32_t, std::string>{{2, "c1"}, {3, "c1"}}));
  std::vector<isoItem> info = env.plugin.GetCPUIsolationInfo();
  ASSERT_EQ(info.size(), 2u);

  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c1"));
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1, 2, 3}));
  EXPECT_EQ(env.stateFile(), R"({"cpuiso":{"c2":{"UserID":"c2","CPUList":null}}})");
  // A second destroy gets the same answer as one for an id that never existed, since nothing of c1
  // is kept after the first.
  EXPECT_EQ(env.plugin.DestroyCPUIsolation("c1"), Cpuiso::kErrNotExist);
  EXPECT_EQ(env.plugin.DestroyCPUIsolation("nobody"), Cpuiso::kErrNotExist);
  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c2"));
  EXPECT_TRUE(env.plugin.GetCPUIsolationInfo().empty());
  EXPECT_EQ(env.stateFile(), R"({"cpuiso":{}})");
}

// Repeating the stored list succeeds without doing anything again. Lists are compared as
// sequences, so {3, 2} against a stored {2, 3} is a conflict although the CPUs are the same.
TEST(CpuisoTest, RepeatedCreate) {
  struct Row {
    const char* name;
    Cpus again;
    Error want;
  };
  const Row rows[] = {
      {.name = "same list", .again = {2, 3}, .want = {}},
      {.name = "same numbers, other order", .again = {3, 2}, .want = Cpuiso::kErrConflict},
      {.name = "other list", .again = {2}, .want = Cpuiso::kErrConflict},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env;
    ASSERT_FALSE(env.create("c1", {2, 3}));
    size_t sets = env.fake.Sets().size();
    std::string file = env.stateFile();
    EXPECT_EQ(env.create("c1", row.again), row.want);
    EXPECT_EQ(env.fake.Sets().size(), sets);  // no enforcement pass
    EXPECT_EQ(env.stateFile(), file);
    ASSERT_EQ(env.plugin.GetCPUIsolationInfo().size(), 1u);
    EXPECT_EQ(env.plugin.GetCPUIsolationInfo()[0].CPUList, (Cpus{2, 3}));
  }
  // The trailing space is part of the message, and the comparison is exact.
  EXPECT_EQ(Cpuiso::kErrConflict.Message(), "conflict happened in data of isolation ");
}

// Two records may list one CPU; it stays off every other task until the last of them goes.
TEST(CpuisoTest, SharedCpuStaysIsolatedWhileAnyRecordHoldsIt) {
  testsupport::LogCapture logs;
  Env env;
  ASSERT_FALSE(env.create("c1", {2, 3}));
  ASSERT_FALSE(env.create("c2", {3}));
  EXPECT_NE(logs.Text().find("cpu 3 is hold by container c1, Please check if there is an error "
                             "in the PaaS level."),
            std::string::npos);
  // The table names one holder for each CPU, and the latest create wins: both records list CPU 3,
  // but it shows c2.
  EXPECT_EQ(env.plugin.GetIsolatedCpus(), (std::map<uint32_t, std::string>{{2, "c1"}, {3, "c2"}}));

  // With c2 gone, CPU 3 falls back to c1, which still lists it, so it is not returned to the
  // tasks.
  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c2"));
  EXPECT_EQ(env.plugin.GetIsolatedCpus(), (std::map<uint32_t, std::string>{{2, "c1"}, {3, "c1"}}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1}));
  // Puts the overlap back so that the older record can go first this time: only CPU 2 is freed,
  // and the masks become {0, 1, 2}.
  ASSERT_FALSE(env.create("c2", {3}));

  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c1"));
  EXPECT_EQ(env.plugin.GetIsolatedCpus(), (std::map<uint32_t, std::string>{{3, "c2"}}));
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 2}));
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1, 2}));
  EXPECT_EQ(env.stateFile(), R"({"cpuiso":{"c2":{"UserID":"c2","CPUList":[3]}}})");

  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c2"));
  EXPECT_TRUE(env.plugin.GetIsolatedCpus().empty());
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1, 2, 3}));
}

// A destroy that arrives while the create's walk is under way must not have its give-back
// undone by the rest of that walk: in the end every task has the CPU again.
TEST(CpuisoTest, DestroyDuringCreateWalkLeavesNoCpuLost) {
  Env env;
  // Ten more processes of two threads each (200 and 201 up to 236 and 237), so that much of the
  // walk is still ahead when the first mask is written.
  for (pid_t pid = 200; pid < 240; pid += 4) AddProcess(env.tree, env.fake, pid, {pid, pid + 1}, {0, 1, 2, 3});
  std::thread destroy;
  std::once_flag once;
  env.fake.OnSet([&](pid_t) {
    // The destroy's own mask writes come through this hook too, and call_once holds them until the
    // first call has returned. Joining the thread in here could therefore deadlock, so the hook
    // only sleeps for a bounded time.
    std::call_once(once, [&] {
      // The destroy has to succeed whether it waits for the create or meets it midway;
      // kErrNotExist would mean that it missed the record.
      destroy = std::thread([&] { EXPECT_FALSE(env.plugin.DestroyCPUIsolation("c1")); });
      // Give the destroy every chance to run before the walk goes on.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
  });
  EXPECT_FALSE(env.create("c1", {2}));
  // Both calls have to be over before the tables and masks are read. The thread object was filled
  // in by the create's first mask write.
  destroy.join();
  EXPECT_TRUE(env.plugin.GetCPUIsolationInfo().empty());
  EXPECT_TRUE(env.plugin.GetIsolatedCpus().empty());
  // Samples the threads from both ends of the pid range, so tasks visited early and late in a walk
  // are both looked at.
  for (pid_t tid : {100, 101, 200, 201, 236, 237}) {
    EXPECT_EQ(env.fake.Cpus(tid), (Cpus{0, 1, 2, 3})) << tid;
  }
  EXPECT_EQ(env.stateFile(), R"({"cpuiso":{}})");
}

// Each walk of a create or destroy runs while the intent file names it, so a kill at any point
// of it leaves what the next start needs; the file is gone once the table is stored.
TEST(CpuisoTest, IntentFileCoversEachWalk) {
  Env env;
  std::mutex mu;
  std::set<std::string> seen;  // the intent file's text at each write of a mask
  env.fake.OnSet([&](pid_t) {
    std::string text = env.tree.Read("run/tarvicd/intent.json");
    std::lock_guard<std::mutex> g(mu);
    seen.insert(text);
  });
  ASSERT_FALSE(env.create("c1", {2}));
  // One element means that there was at least one mask write and that all of them saw this same
  // text. A write made before the file existed, or after it was removed, would add another
  // element.
  EXPECT_EQ(seen, std::set<std::string>{R"([{"Op":"create","UserID":"c1","CPUList":[2]}])"});
  EXPECT_FALSE(std::filesystem::exists(env.tree.Path("run/tarvicd/intent.json")));
  // Without this the create's text would still be in the set when the destroy's is compared.
  seen.clear();
  ASSERT_FALSE(env.plugin.DestroyCPUIsolation("c1"));
  EXPECT_EQ(seen, std::set<std::string>{R"([{"Op":"destroy","UserID":"c1","CPUList":[2]}])"});
  EXPECT_FALSE(std::filesystem::exists(env.tree.Path("run/tarvicd/intent.json")));
}

TEST(CpuisoTest, RefusedRequests) {
  Env env;
  EXPECT_EQ(env.plugin.CreateCPUIsolation(std::nullopt), Cpuiso::kErrNoIsolationInfo);
  // One bad entry refuses the whole list: CPU 2 would be acceptable, yet no record is made and no
  // mask is written.
  EXPECT_EQ(env.create("c1", {2, 1024}).Message(),
            "cpu 1024 is out of range, the highest cpu supported is 1023");
  EXPECT_TRUE(env.plugin.GetCPUIsolationInfo().empty());
  EXPECT_TRUE(env.fake.Sets().empty());
  EXPECT_EQ(env.stateFile(), R"({"cpuiso":{}})");
  // 1023 is the highest number accepted, one below the refused 1024. Env mounts no cpuset, so that
  // bound does not come into play here.
  ASSERT_FALSE(env.create("c1", {1023}));
}

// The node's reserved CPUs are refused before anything is recorded or walked.
TEST(CpuisoTest, ReservedCpusRefused) {
  FixtureTree tree;
  FakeAffinity fake;
  tree.Dir("run/tarvicd");
  AddProcess(tree, fake, 100, {100, 101}, {0, 1, 2, 3});
  store::Storage storage{tree.GetRoots()};
  // Env builds its plugin without reserved CPUs, so this test wires up its own.
  Cpuiso plugin{
      {.roots = tree.GetRoots(), .ops = &fake, .storage = &storage, .reservedCpus = "0-1,6"}};
  ASSERT_FALSE(plugin.Init());
  struct Row {
    Cpus cpus;
    std::string err;
  };
  // A single reserved CPU is enough to refuse a list, as CPU 1 does beside the free CPU 2. The
  // message names that CPU and repeats the option as it was given.
  const Row rows[] = {
      {.cpus = {2, 1}, .err = "cpu 1 is reserved for the system (--reserved-cpus 0-1,6)"},
      {.cpus = {6}, .err = "cpu 6 is reserved for the system (--reserved-cpus 0-1,6)"},
  };
  for (const Row& row : rows) {
    testsupport::LogCapture logs;
    EXPECT_EQ(plugin.CreateCPUIsolation(isoItem{"c1", row.cpus}).Message(), row.err);
    EXPECT_NE(logs.Text().find("[API]:CreateCPUIsolation refused: " + row.err), std::string::npos);
  }
  EXPECT_TRUE(plugin.GetCPUIsolationInfo().empty());
  EXPECT_TRUE(fake.Sets().empty());
  EXPECT_FALSE(plugin.CreateCPUIsolation(isoItem{"c1", {2, 3}}));
}

TEST(CpuisoTest, CreateRollback) {
  struct Row {
    const char* name;
    bool procBroken, storeBroken;
    Error want;
    std::string wantLog;
  };
  // The error tells which step failed: the walk, the store write, or both, which has a code of its
  // own.
  const Row rows[] = {
      {.name = "enforcement fails", .procBroken = true, .want = Cpuiso::kErrCreate,
       .wantLog = "cannot open /proc"},
      {.name = "store write fails", .storeBroken = true, .want = Cpuiso::kErrSaveDB,
       .wantLog = "write to runtime.json failed"},
      {.name = "both fail", .procBroken = true, .storeBroken = true, .want = Cpuiso::kErrTooMany},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture logs;
    Env env(!row.procBroken);
    // The store is broken only after Env is built, because Init has to succeed first.
    if (row.storeBroken) env.breakStore();
    EXPECT_EQ(env.create("c1", {2}), row.want);
    EXPECT_TRUE(env.plugin.GetCPUIsolationInfo().empty());
    EXPECT_TRUE(env.plugin.GetIsolatedCpus().empty());
    // With the store broken, a directory stands where runtime.json was, so there is no text to
    // compare.
    if (!row.storeBroken) {
      EXPECT_EQ(env.stateFile(), R"({"cpuiso":{}})");
    }
    if (!row.procBroken) {
      // The CPU was removed and then given back.
      EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 1, 2, 3}));
      // Two threads, each written once to take CPU 2 away and once to return it, make at least 4
      // writes. The final masks alone would look the same if the walk had never happened.
      EXPECT_GE(env.fake.Sets().size(), 4u);
    }
    EXPECT_NE(logs.Text().find(row.wantLog), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(env.tree.Path("run/tarvicd/intent.json")));
  }
}

TEST(CpuisoTest, DestroySucceedsWhenGiveBackAndStoreFail) {
  testsupport::LogCapture logs;
  Env env;
  ASSERT_FALSE(env.create("c1", {2}));
  env.breakStore();
  // Removed only after the create, so that its walk succeeds and the give-back is the one to fail.
  std::filesystem::remove_all(env.tree.Path("proc"));
  // The record is dropped in spite of both failures. The caller sees success, and the log is the
  // only place where they show.
  EXPECT_FALSE(env.plugin.DestroyCPUIsolation("c1"));
  EXPECT_TRUE(env.plugin.GetCPUIsolationInfo().empty());
  EXPECT_NE(logs.Text().find("doDestroyIso failed! cid:c1, cpus:[2]"), std::string::npos);
  EXPECT_NE(logs.Text().find("rmFromDB failed! cid:c1, cpus:[2]"), std::string::npos);
}

// Creates and destroys race over shared ids and CPUs. Whatever the interleaving, the tables
// stay consistent, and the last store write (which follows the last change) matches them.
TEST(CpuisoTest, CreateDestroyRace) {
  Env env;
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&env, t] {
      for (int i = 0; i < kRounds; i++) {
        // The id and the CPU come from the same index, so c0 goes with CPU 1, c1 with 2 and c2
        // with 3; t = 1 and i = 4 give c2 and CPU 3. Every record thus holds exactly one CPU,
        // which the checks below rely on when they read CPUList[0].
        std::string id = "c" + std::to_string((t + i) % 3);
        uint32_t cpu = static_cast<uint32_t>(1 + (t + i) % 3);
        if (i % 2 == 0) {
          Error err = env.create(id, {cpu});
          EXPECT_TRUE(!err || err == Cpuiso::kErrConflict) << err.Message();
        } else {
          // The index has moved on by one since the last create, so a thread destroys another id
          // than the one it just made, and finding no record is a normal outcome.
          Error err = env.plugin.DestroyCPUIsolation(id);
          EXPECT_TRUE(!err || err == Cpuiso::kErrNotExist) << err.Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<isoItem> items = env.plugin.GetCPUIsolationInfo();
  // The expected text below lists the records by id, so the items are put in that order first.
  std::sort(items.begin(), items.end(),
            [](const isoItem& a, const isoItem& b) { return a.UserID < b.UserID; });
  std::string want = R"({"cpuiso":{)";
  for (const isoItem& item : items) {
    if (want.back() != '{') want += ',';
    want += "\"" + item.UserID + R"(":{"UserID":")" + item.UserID + R"(","CPUList":[)" +
            std::to_string(item.CPUList[0]) + "]}";
  }
  EXPECT_EQ(env.stateFile(), want + "}}");
  // Looks from the table back to the records: a CPU whose holder is gone would stay isolated with
  // nobody left to release it.
  for (const auto& entry : env.plugin.GetIsolatedCpus()) {
    const uint32_t cpu = entry.first;
    const std::string& holder = entry.second;
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const isoItem& item) { return item.UserID == holder; });
    ASSERT_NE(it, items.end()) << "cpu " << cpu << " held by a dropped record " << holder;
    EXPECT_EQ(it->CPUList, (Cpus{cpu}));
  }
  // Each task is off exactly the CPUs some record holds.
  Cpus wantMask = {0};
  // CPU 0 is never requested, so it is in every mask; of CPUs 1 to 3 only those absent from the
  // table may remain.
  for (uint32_t c = 1; c <= 3; c++) {
    if (!env.plugin.GetIsolatedCpus().contains(c)) wantMask.push_back(c);
  }
  EXPECT_EQ(env.fake.Cpus(100), wantMask);
  EXPECT_EQ(env.fake.Cpus(101), wantMask);
  for (const isoItem& item : items) EXPECT_FALSE(env.plugin.DestroyCPUIsolation(item.UserID));
  EXPECT_TRUE(env.plugin.GetIsolatedCpus().empty());
  EXPECT_EQ(env.fake.Cpus(101), (Cpus{0, 1, 2, 3}));
}

// Records holding overlapping CPUs: the IRQs avoid their union, a CPU comes back to them once no
// record holds it, and a restarted plugin gives back what the one before it steered.
TEST(CpuisoTest, InterruptsFollowTheTable) {
  FixtureTree tree;
  tree.Dir("run/tarvicd");
  // This file also makes the proc directory exist, which the walks need, as no process is added
  // here.
  tree.File("proc/irq/24/smp_affinity_list", "0-3\n");
  FakeAffinity fake;
  irq::SystemValueWriter writer;
  auto irq24 = [&] { return cpus::FormatCpuList(inspect::ReadAffinity(tree.GetRoots(), 24).Value()); };
  {
    // Leaving this scope destroys the first plugin, its steering and its store, while the files in
    // the tree stay for the second set.
    store::Storage storage(tree.GetRoots());
    irq::Steering steering(tree.GetRoots(), writer);
    Cpuiso plugin(
        {.roots = tree.GetRoots(), .ops = &fake, .storage = &storage, .irqSteering = &steering});
    ASSERT_FALSE(plugin.Init());
    ASSERT_FALSE(plugin.CreateCPUIsolation(isoItem{"c1", {1, 2}}));
    ASSERT_FALSE(plugin.CreateCPUIsolation(isoItem{"c2", {2, 3}}));
    // The union of {1, 2} and {2, 3} is 1-3, which leaves only CPU 0 to the interrupt.
    EXPECT_EQ(irq24(), "0");
    ASSERT_FALSE(plugin.DestroyCPUIsolation("c1"));
    // Only CPU 1 comes back, because c2 still holds 2 and 3.
    EXPECT_EQ(irq24(), "0-1");
  }
  // The daemon stops with c2 recorded; at the next start no container runs any more.
  store::Storage storage(tree.GetRoots());
  ASSERT_FALSE(storage.Init());
  irq::Steering steering(tree.GetRoots(), writer);
  Cpuiso plugin(
      {.roots = tree.GetRoots(), .ops = &fake, .storage = &storage, .irqSteering = &steering});
  ASSERT_FALSE(plugin.Init());
  // Init alone keeps c2 in force, so the interrupt stays off CPUs 2 and 3 until the sweep has
  // looked for its container.
  EXPECT_EQ(irq24(), "0-1");
  // Takes the sweep's step by hand. The plugin was given no container sources, so c2 counts as
  // gone and its CPUs are returned.
  CpuisoPeer(plugin).collectIsolation();
  EXPECT_EQ(irq24(), "0-3");
  EXPECT_EQ(tree.Read("run/tarvicd/irq.json"), "");
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
