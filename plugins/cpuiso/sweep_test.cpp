#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <thread>

#include "enforce/walk.h"
#include "plugins/cpuiso/cpuiso.h"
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
using namespace std::chrono_literals;

struct SweepEnv {
  FixtureTree tree;
  FakeAffinity fake;
  store::Storage storage{tree.GetRoots()};
  Cpuiso plugin;
  CpuisoPeer peer{plugin};

  // `sources` gets the tree, which is built before the plugin, to name paths inside it.
  explicit SweepEnv(std::chrono::milliseconds fast = 500ms, std::chrono::milliseconds slow = 5000ms,
                    const std::function<ContainerSources(const FixtureTree&)>& sources = nullptr)
      : plugin({.roots = tree.GetRoots(),
                .ops = &fake,
                .storage = &storage,
                .sources = sources ? sources(tree) : ContainerSources{},
                .fastPeriod = fast,
                .slowPeriod = slow}) {
    tree.Dir("run/tarvicd");
    tree.Dir("proc");
    EXPECT_FALSE(plugin.Init());
  }
  // A running container holding cpus.
  void isolate(const std::string& id, const Cpus& cpus) {
    tree.Dir("run/runc/" + id);
    ASSERT_FALSE(plugin.CreateCPUIsolation(isoItem{id, cpus}));
  }
  // A task listed only as a top-level proc entry, as the container's threads are reached.
  void addTask(pid_t tid, const Cpus& cpus) {
    tree.File("proc/" + std::to_string(tid) + "/stat", StatLine(tid, "ctr", kUserFlags));
    fake.Add(tid, cpus);
  }
};

std::vector<pid_t> tidsSet(const FakeAffinity& fake) {
  std::vector<pid_t> out;
  for (const auto& s : fake.Sets()) out.push_back(s.tid);
  return out;
}

TEST(ExpelNewContainerTest, MovesListedTasks) {
  SweepEnv env;
  env.isolate("c1", {1});
  const std::string docker = "sys/fs/cgroup/cpuset/docker/";
  env.tree.File(docker + "b/tasks", "201\n202\n\n+3\nx\n0\n203\n");
  env.tree.File(docker + "a/tasks", "");
  env.tree.File(docker + "cgroup.procs", "1\n");
  env.tree.File(docker + "c/tasks", "204\n");
  env.addTask(201, {0, 1});
  env.addTask(202, {0, 1});
  env.addTask(203, {0, 1});
  env.addTask(204, {1});  // the isolated container's own task
  env.addTask(0, {0, 1});  // "0" stands for a thread of another PID namespace, never a task
  size_t before = env.fake.Sets().size();
  ASSERT_FALSE(env.peer.expelNewContainer());
  std::vector<pid_t> tids = tidsSet(env.fake);
  EXPECT_EQ(std::vector<pid_t>(tids.begin() + before, tids.end()),
            (std::vector<pid_t>{201, 202, 203}));
  EXPECT_EQ(env.fake.Cpus(202), (Cpus{0}));
  EXPECT_EQ(env.fake.Cpus(204), (Cpus{1}));
}

TEST(ExpelNewContainerTest, Failures) {
  struct Row {
    const char* name;
    std::function<void(const FixtureTree&)> build;
    std::string wantErr;  // "" for success
  };
  const std::string docker = "sys/fs/cgroup/cpuset/docker";
  const Row rows[] = {
      {.name = "no hierarchy", .build = [](const FixtureTree&) {}},
      {.name = "container gone before its tasks were read",
       .build =
           [&](const FixtureTree& t) {
             t.Dir(docker + "/a");
             t.File(docker + "/b/tasks", "201\n");
           },
       .wantErr = "read file <tree>/" + docker + "/a/tasks failed:open <tree>/" + docker +
                  "/a/tasks: no such file or directory"},
      {.name = "hierarchy is a file",
       .build = [&](const FixtureTree& t) { t.File(docker, ""); },
       .wantErr = "read dir <tree>/" + docker + " failed:open <tree>/" + docker +
                  ": not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SweepEnv env;
    env.isolate("c1", {1});
    row.build(env.tree);
    env.addTask(201, {0, 1});
    Error err = env.peer.expelNewContainer();
    std::string want = row.wantErr;
    for (size_t p; (p = want.find("<tree>")) != std::string::npos;) {
      want.replace(p, 6, env.tree.Path());
    }
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(env.fake.Cpus(201), (Cpus{0, 1}));  // later containers wait for the next pass
  }
}

TEST(ExpelNewContainerTest, UnifiedAndConfiguredContainerCgroups) {
  struct Row {
    const char* name;
    std::vector<std::string> patterns;  // relative to the tree
    std::vector<pid_t> wantVisited;     // in order
    std::string wantErr;                // "<tree>" stands for the tree's path
  };
  const std::string threads = "sys/fs/cgroup/unified/system.slice/docker-x.scope/cgroup.threads";
  const Row rows[] = {
      {.name = "built-in: version 1 first, then the unified cgroups",
       .wantVisited = {203, 201, 202}},
      {.name = "configured patterns replace the built-in list",
       .patterns = {"mine/*"},
       .wantVisited = {204, 205}},
      {.name = "a matched cgroup without its thread list",
       .patterns = {"mine/*", "gone/*"},
       .wantVisited = {204, 205},
       .wantErr = "read file <tree>/gone/c/cgroup.threads failed:open "
                  "<tree>/gone/c/cgroup.threads: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SweepEnv e(500ms, 5000ms, [&](const FixtureTree& t) {
      ContainerSources s;
      for (const auto& p : row.patterns) s.cgroupPatterns.push_back(t.Path(p));
      return s;
    });
    e.isolate("c1", {1});
    e.tree.Mount("sys/fs/cgroup/unified", CGROUP2_SUPER_MAGIC);
    e.tree.File(threads, "201\n202\n");
    e.tree.File("sys/fs/cgroup/cpuset/docker/a/tasks", "203\n");
    e.tree.File("mine/a/cgroup.threads", "204\n");
    e.tree.File("mine/b/tasks", "205\n");
    e.tree.Dir("gone/c");
    for (pid_t t : {201, 202, 203, 204, 205}) e.addTask(t, {0, 1});
    size_t before = e.fake.Sets().size();
    Error err = e.peer.expelNewContainer();
    std::string want = row.wantErr;
    for (size_t p; (p = want.find("<tree>")) != std::string::npos;) {
      want.replace(p, 6, e.tree.Path());
    }
    EXPECT_EQ(err.Message(), want);
    std::vector<pid_t> tids = tidsSet(e.fake);
    EXPECT_EQ(std::vector<pid_t>(tids.begin() + before, tids.end()), row.wantVisited);
  }
}

TEST(CollectIsolationTest, DropsRecordsOfGoneContainers) {
  SweepEnv env;
  AddProcess(env.tree, env.fake, 100, {100}, {0, 1, 2, 3, 4});
  env.isolate("c1", {1});
  env.tree.Dir("run/docker/runtime-runc/moby/c2");
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c2", {2}}));
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c3", {3}}));    // no state directory
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"a/b", {4}}));   // names no container
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0}));
  env.peer.collectIsolation();
  std::map<uint32_t, std::string> want = {{1, "c1"}, {2, "c2"}};
  EXPECT_EQ(env.plugin.GetIsolatedCpus(), want);
  EXPECT_EQ(env.fake.Cpus(100), (Cpus{0, 3, 4}));
  EXPECT_EQ(env.tree.Read("run/tarvicd/runtime.json"),
            R"({"cpuiso":{"c1":{"UserID":"c1","CPUList":[1]},"c2":{"UserID":"c2","CPUList":[2]}}})");
}

TEST(CollectIsolationTest, RuntimeRoots) {
  SweepEnv byDefault;
  byDefault.tree.Dir("run/containerd/runc/k8s.io/k1");
  byDefault.tree.Dir("run/crun/p1");
  for (const auto& [id, cpu] : {std::pair<std::string, uint32_t>{"k1", 1}, {"p1", 2}, {"x1", 3}}) {
    ASSERT_FALSE(byDefault.plugin.CreateCPUIsolation(isoItem{id, {cpu}}));
  }
  byDefault.peer.collectIsolation();
  EXPECT_EQ(byDefault.plugin.GetIsolatedCpus(),
            (std::map<uint32_t, std::string>{{1, "k1"}, {2, "p1"}}));

  SweepEnv configured(500ms, 5000ms, [](const FixtureTree& t) {
    return ContainerSources{.runtimeRoots = {t.Path("x")}};
  });
  configured.isolate("c1", {1});  // state under run/runc, which no longer counts
  configured.tree.Dir("x/c2");
  ASSERT_FALSE(configured.plugin.CreateCPUIsolation(isoItem{"c2", {2}}));
  configured.peer.collectIsolation();
  EXPECT_EQ(configured.plugin.GetIsolatedCpus(), (std::map<uint32_t, std::string>{{2, "c2"}}));
}

// A create from the command line names the roots when no runtime holds the ID; with --manual
// the record outlives every sweep and a restart, and only its destroy removes it. Every record
// a sweep drops is told at info.
TEST(CollectIsolationTest, ManualRecords) {
  auto sources = [](const FixtureTree& t) {
    return ContainerSources{.runtimeRoots = {t.Path("run/runc"), t.Path("run/crun")}};
  };
  SweepEnv env(500ms, 5000ms, sources);
  AddProcess(env.tree, env.fake, 100, {100}, {0, 1, 2, 3});
  EXPECT_EQ(env.plugin.CreateCheckedCPUIsolation(isoItem{"test", {1}}, false).Message(),
            "container test is not running under any runtime root (" +
                env.tree.Path("run/runc") + ", " + env.tree.Path("run/crun") +
                "); give --manual to keep a record by hand");
  EXPECT_TRUE(env.plugin.GetIsolatedCpus().empty());
  ASSERT_FALSE(env.plugin.CreateCheckedCPUIsolation(isoItem{"test", {1}}, true));
  env.tree.Dir("run/crun/c1");
  ASSERT_FALSE(env.plugin.CreateCheckedCPUIsolation(isoItem{"c1", {2}}, false));
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c3", {3}}));  // no state directory
  EXPECT_EQ(env.tree.Read("run/tarvicd/manual.json"), R"(["test"])");
  {
    testsupport::LogCapture logs(log::Level::Info);
    env.peer.collectIsolation();
    EXPECT_NE(logs.Text().find("container c3 is gone: no runtime state root holds it; dropping "
                               "its isolation record"),
              std::string::npos)
        << logs.Text();
    EXPECT_EQ(logs.Text().find("container test is gone"), std::string::npos);
  }
  EXPECT_EQ(env.plugin.GetIsolatedCpus(),
            (std::map<uint32_t, std::string>{{1, "test"}, {2, "c1"}}));
  EXPECT_EQ(env.plugin.ManualIds(), std::vector<std::string>{"test"});

  // A new daemon on the same run directory keeps the mark.
  store::Storage storage{env.tree.GetRoots()};
  ASSERT_FALSE(storage.Init());
  Cpuiso again({.roots = env.tree.GetRoots(),
                .ops = &env.fake,
                .storage = &storage,
                .sources = sources(env.tree)});
  ASSERT_FALSE(again.Init());
  CpuisoPeer(again).collectIsolation();
  EXPECT_EQ(again.ManualIds(), std::vector<std::string>{"test"});
  EXPECT_EQ(again.GetIsolatedCpus(), (std::map<uint32_t, std::string>{{1, "test"}, {2, "c1"}}));
  ASSERT_FALSE(again.DestroyCPUIsolation("test"));
  EXPECT_TRUE(again.ManualIds().empty());
  EXPECT_EQ(env.tree.Read("run/tarvicd/manual.json"), "[]");
}

// The audit finds the running containers that ask the hook and hold no record; one that sets
// the variable without the hook asked nobody.
TEST(CollectIsolationTest, AuditFindsUnisolatedContainers) {
  SweepEnv env;
  AddProcess(env.tree, env.fake, 100, {100}, {0, 1, 2, 3});
  env.tree.File("bundle/config.json",
                R"({"process":{"env":["ISOLATION_CORES=2"]},"hooks":{"prestart":)"
                R"([{"path":"/usr/bin/tarvigrip"}]}})");
  env.tree.File("run/runc/u1/state.json",
                R"({"config":{"labels":["bundle=)" + env.tree.Path("bundle") + R"("]}})");
  env.tree.File("plain/config.json", R"({"process":{"env":["ISOLATION_CORES=3"]}})");
  env.tree.File("run/runc/u2/state.json",
                R"({"config":{"labels":["bundle=)" + env.tree.Path("plain") + R"("]}})");
  env.peer.auditContainers();
  EXPECT_EQ(env.plugin.UnisolatedContainers(),
            (std::vector<Unisolated>{{.id = "u1", .asked = "2"}}));
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"u1", {2}}));
  env.peer.auditContainers();
  EXPECT_TRUE(env.plugin.UnisolatedContainers().empty());
}

TEST(ExpelAllProcessTest, OnePassWithTheCpuTable) {
  SweepEnv env;
  env.isolate("c1", {1});
  AddProcess(env.tree, env.fake, 300, {300, 301}, {0, 1, 2});
  ASSERT_FALSE(env.peer.expelAllProcess());
  EXPECT_EQ(env.fake.Cpus(300), (Cpus{0, 2}));
  EXPECT_EQ(env.fake.Cpus(301), (Cpus{0, 2}));
  std::filesystem::remove_all(env.tree.Path("proc"));
  EXPECT_EQ(env.peer.expelAllProcess(), enforce::kErrOpenProc);
}

// A worker thread that puts itself back on every CPU is caught although its main thread
// stays off the isolated CPU.
TEST(ExpelAllProcessTest, CatchesAWorkerThatResetsItsMask) {
  SweepEnv env;
  AddProcess(env.tree, env.fake, 300, {300, 301, 302}, {0, 1, 2});
  env.isolate("c1", {1});
  env.fake.Add(302, {0, 1, 2});
  ASSERT_FALSE(env.peer.expelAllProcess());
  EXPECT_EQ(env.fake.Cpus(300), (Cpus{0, 2}));
  EXPECT_EQ(env.fake.Cpus(302), (Cpus{0, 2}));
}

// A walk that read its CPU table before a destroy must not take the CPU again after the
// destroy gave it back. The fast step is held inside its first write while the destroy runs;
// that first task is the one the destroy's own walk reaches last, so without serialisation the
// destroy gives back every other task before the held walk moves on to them. The held task
// refuses the change, so the give-back finds nothing to do there and makes no second pass
// that would hide the fault.
TEST(SweepTest, AWalkNeverUndoesAGiveBack) {
  SweepEnv env;
  env.isolate("c1", {1});
  env.addTask(10, {0, 1});
  env.addTask(20, {0, 1});
  std::vector<std::string> order;  // the destroy's walk order
  if (DIR* d = opendir(env.tree.Path("proc").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') order.push_back(e->d_name);
    }
    closedir(d);
  }
  ASSERT_EQ(order.size(), 2u);
  const pid_t held = std::stoi(order[1]), other = std::stoi(order[0]);
  env.tree.File("sys/fs/cgroup/cpuset/docker/x/tasks",
                std::to_string(held) + "\n" + std::to_string(other) + "\n");

  env.fake.FailSet(held, EINVAL);

  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  env.fake.OnSet([&](pid_t tid) {
    std::unique_lock<std::mutex> g(mu);
    if (tid != held || reached) return;
    reached = true;
    cv.notify_all();
    cv.wait(g, [&] { return released; });
  });
  std::thread sweep([&] { EXPECT_FALSE(env.peer.expelNewContainer()); });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return reached; });
  }
  const int reads = env.fake.Gets();
  std::thread destroy([&] { EXPECT_FALSE(env.plugin.DestroyCPUIsolation("c1")); });
  // Give an unserialised destroy the time to read, and so give back, the other task.
  for (int i = 0; i < 60 && env.fake.Gets() == reads; i++) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
  sweep.join();
  destroy.join();
  EXPECT_EQ(env.fake.Cpus(held), (Cpus{0, 1}));
  EXPECT_EQ(env.fake.Cpus(other), (Cpus{0, 1}));
  EXPECT_TRUE(env.plugin.GetIsolatedCpus().empty());
}

// Polls cond for up to 10 s; the loop under test runs with periods of milliseconds.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(SweepLoopTest, CollectsExpelsAndStops) {
  testsupport::LogCapture logs;
  SweepEnv env(10ms, 50ms);
  env.isolate("c1", {1});
  env.tree.Dir("run/runc/c2");
  ASSERT_FALSE(env.plugin.CreateCPUIsolation(isoItem{"c2", {2}}));
  std::thread loop([&] { env.plugin.StartCollect(); });

  // A task that appears after the isolation is moved off by the slow pass.
  AddProcess(env.tree, env.fake, 400, {400}, {0, 1, 2});
  EXPECT_TRUE(eventually([&] { return env.fake.Cpus(400) == Cpus{0}; }));
  // A container whose state directory goes away loses its record in a fast pass.
  std::filesystem::remove(env.tree.Path("run/runc/c2"));
  EXPECT_TRUE(eventually([&] { return env.plugin.GetIsolatedCpus().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return env.fake.Cpus(400) == Cpus{0, 2}; }));

  env.plugin.StopCollect();
  loop.join();
  std::string text = logs.Text();
  EXPECT_NE(text.find("cpuiso start collect."), std::string::npos);
  EXPECT_NE(text.find("cpuiso stop collect"), std::string::npos);
}

TEST(SweepLoopTest, StopIsImmediate) {
  SweepEnv env(1h, 1h);
  std::thread loop([&] { env.plugin.StartCollect(); });
  env.plugin.StopCollect();  // would hang for an hour if stop waited for a period
  loop.join();
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
