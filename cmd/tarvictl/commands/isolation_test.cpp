#include "cmd/tarvictl/commands/isolation.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testsupport/fake_affinity.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::tarvictl::commands {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAffinity;
using testsupport::FakeDaemon;
using testsupport::FixtureTree;

const char kIsolationHelp[] =
    "NAME:\n"
    "   tarvictl isolation - see, repair and check the CPU isolation records\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation command [command options] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "   list     list the isolation records: container ID and CPUs\n"
    "   create   isolate CPUS (a CPU list such as 2-5,8) for container ID, as the hook does\n"
    "   destroy  give back the CPUs of container ID, as the hook does\n"
    "   check    list tasks of this host still allowed on isolated CPUs (status 1 when any, 2 "
    "when it cannot tell)\n"
    "   status   one line per CPU: online or not, the record holding it or host, the tasks "
    "allowed on it, the IRQs it serves where interrupts are steered, and where the kernel counts "
    "noise the holder's share of an isolated CPU and the switches onto it by kind since the "
    "record; totals last\n"
    "   help, h  Shows a list of commands or help for one command\n";

const char kListHelp[] =
    "NAME:\n"
    "   tarvictl isolation list - list the isolation records: container ID and CPUs\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation list [command options]\n"
    "\n"
    "OPTIONS:\n"
    "   --output value  what to print: text (one line each) or json (one array) (default: "
    "\"text\")\n";

// status prints one JSON object, not an array as list and check do.
const char kStatusHelp[] =
    "NAME:\n"
    "   tarvictl isolation status - one line per CPU: online or not, the record holding it or "
    "host, the tasks allowed on it, the IRQs it serves where interrupts are steered, and where "
    "the kernel counts noise the holder's share of an isolated CPU and the switches onto it by "
    "kind since the record; totals last\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation status [command options]\n"
    "\n"
    "OPTIONS:\n"
    "   --output value  what to print: text (one line each) or json (one object) (default: "
    "\"text\")\n"
    "   --watch value   redraw every SECONDS with the noise figures of the last interval (0: "
    "once, with the figures since each record) (default: \"0\")\n";

const char kCreateHelp[] =
    "NAME:\n"
    "   tarvictl isolation create - isolate CPUS (a CPU list such as 2-5,8) for container ID, as "
    "the hook does\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation create ID CPUS\n";

// A host in a fixture tree (a root cpuset of CPUs 0-7, a proc tree whose task masks live in a
// fake) and a fake daemon on its socket; runs tarvictl against them.
struct Host {
  FixtureTree tree;
  FakeAffinity masks;
  FakeDaemon daemon;
  std::string out, err;
  int frames = 0;                               // frames status --watch draws
  std::function<void()> betweenFrames = [] {};  // runs before each frame

  Host() {
    tree.Mount("sys/fs/cgroup/cpuset", CGROUP_SUPER_MAGIC);
    tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", "0-7\n");
    tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0\n");
    EXPECT_TRUE(daemon.Serve(tree.Path("d.sock")));
  }
  // One thread of a process in the proc tree, allowed on cpus.
  void thread(pid_t pid, pid_t tid, const std::vector<uint32_t>& cpus,
              const std::string& comm = "worker") {
    tree.File("proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat",
              std::to_string(tid) + " (" + comm + ") S 1 1 1 0 -1 4194560 0 0 0 0 1 1\n");
    masks.Add(tid, cpus);
  }
  int Run(std::vector<std::string> args, const std::string& sock = "d.sock") {
    App app{.name = "tarvictl",
            .helpName = "tarvictl",
            .version = "0.2",
            .usage = "tarvic CLI",
            .commands = {Isolation(IsolationDeps{.roots = tree.GetRoots(),
                                                 .affinity = &masks,
                                                 .dialLimit = 300ms,
                                                 .workers = 2,
                                                 .pause =
                                                     [this](std::chrono::milliseconds) {
                                                       betweenFrames();
                                                       return frames-- > 0;
                                                     }})}};
    args.insert(args.begin(), {"-a", tree.Path(sock)});
    std::ostringstream o, e;
    testsupport::LogCapture quiet;
    int status = tarvictl::Run(app, args, o, e);
    out = o.str();
    err = e.str();
    return status;
  }
};

TEST(IsolationTest, ListPrintsRecordsSortedByID) {
  Host h;
  h.daemon.SetRecords({{"b", {5, 3, 1, 2, 3}}, {"a", {4}}, {"c", {}}});
  ASSERT_EQ(h.Run({"isolation", "list"}), 0) << h.err;
  EXPECT_EQ(h.out, "a\t4\nb\t1-3,5\nc\t\n");

  ASSERT_EQ(h.Run({"isolation", "list", "--output", "json"}), 0) << h.err;
  EXPECT_EQ(h.out.back(), '\n');
  nlohmann::json doc = nlohmann::json::parse(h.out);
  EXPECT_EQ(doc, nlohmann::json::parse(
                     R"([{"id":"a","cpus":[4]},{"id":"b","cpus":[1,2,3,5]},{"id":"c","cpus":[]}])"));

  h.daemon.SetRecords({});
  ASSERT_EQ(h.Run({"isolation", "list", "--output=json"}), 0);
  EXPECT_EQ(h.out, "[]\n");
  ASSERT_EQ(h.Run({"isolation", "list"}), 0);
  EXPECT_EQ(h.out, "");
}

TEST(IsolationTest, CreateAndDestroy) {
  Host h;
  EXPECT_EQ(h.Run({"isolation", "create", "c1", "1-3"}), 0) << h.err;
  EXPECT_EQ(h.Run({"isolation", "destroy", "c1"}), 0) << h.err;
  EXPECT_EQ(h.out + h.err, "");
  EXPECT_EQ(h.daemon.Creates(), (std::vector<FakeDaemon::Record>{{"c1", {1, 2, 3}}}));
  EXPECT_EQ(h.daemon.Destroys(), std::vector<std::string>{"c1"});

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {.name = "CPU 0", .args = {"create", "c2", "0-1"}, .err = "Contain 0 core\n"},
      {.name = "not on the host",
       .args = {"create", "c2", "9"},
       .err = "requested CPUs are not available - requested 9, available:0-7\n"},
      {.name = "not a list", .args = {"create", "c2", "5-3"}, .err = "invalid format: 5-3\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"isolation"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_EQ(h.err, row.err);
    EXPECT_EQ(h.out, "");
  }
  EXPECT_EQ(h.daemon.Creates().size(), 1u) << "nothing refused reaches the daemon";

  h.daemon.SetStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "container not exist"));
  EXPECT_EQ(h.Run({"isolation", "destroy", "c1"}), 1);
  EXPECT_EQ(h.err, "rpc error: code = Unknown desc = container not exist\n");
  h.daemon.SetStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "conflict happened in data of isolation "));
  EXPECT_EQ(h.Run({"isolation", "create", "c1", "2"}), 1);
  EXPECT_EQ(h.err, "rpc error: code = Unknown desc = conflict happened in data of isolation \n");
  EXPECT_EQ(h.Run({"isolation", "list"}), 1);
  EXPECT_EQ(h.err, "rpc error: code = Unknown desc = conflict happened in data of isolation \n");
}

TEST(IsolationTest, CheckListsTasksStillAllowedOnIsolatedCpus) {
  Host h;
  h.daemon.SetRecords({{"c1", {1}}, {"c2", {3, 1}}});
  h.thread(10, 10, {0, 2});
  h.thread(10, 11, {0, 1, 2, 3}, "a\tb");
  h.thread(20, 20, {1, 3});  // a container's own task
  h.thread(30, 30, {0, 3});
  EXPECT_EQ(h.Run({"isolation", "check"}), 1) << h.err;
  EXPECT_EQ(h.out, "10\t11\ta?b\t1,3\n30\t30\tworker\t3\n");
  EXPECT_EQ(h.err, "");

  EXPECT_EQ(h.Run({"isolation", "check", "--output", "json"}), 1);
  EXPECT_EQ(nlohmann::json::parse(h.out), nlohmann::json::parse(R"([
      {"pid":10,"tid":11,"comm":"a\tb","cpus":[1,3]},
      {"pid":30,"tid":30,"comm":"worker","cpus":[3]}])"));
  EXPECT_TRUE(h.masks.Sets().empty()) << "a check moves nothing";

  h.masks.Add(11, {0, 2});
  h.masks.Add(30, {0});
  EXPECT_EQ(h.Run({"isolation", "check"}), 0) << h.err;
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.Run({"isolation", "check", "--output", "json"}), 0);
  EXPECT_EQ(h.out, "[]\n");
}

TEST(IsolationTest, CheckListsInterruptsOnlyWhereTheDaemonSteersThem) {
  Host h;
  h.daemon.SetRecords({{"c1", {1}}});
  h.thread(10, 10, {0});
  h.tree.File("proc/irq/24/smp_affinity_list", "0\n");
  h.tree.File("proc/irq/36/smp_affinity_list", "0-1\n");
  h.tree.File("proc/irq/36/effective_affinity_list", "1\n");
  h.tree.Dir("proc/irq/36/virtio1-req.0");
  // Without the daemon's state file nothing tells that interrupts are steered.
  EXPECT_EQ(h.Run({"isolation", "check"}), 0) << h.err;
  EXPECT_EQ(h.out, "");

  h.tree.File("run/tarvicd/irq.json", R"({"cpus":"1","saved":[],"unmovable":[36]})");
  EXPECT_EQ(h.Run({"isolation", "check"}), 0) << "an unmovable IRQ is no leak: " << h.err;
  EXPECT_EQ(h.out, "irq\t36\tvirtio1-req.0\t1\tunmovable\n");
  EXPECT_EQ(h.Run({"isolation", "check", "--output", "json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(h.out), nlohmann::json::parse(R"([
      {"irq":36,"name":"virtio1-req.0","cpus":[1],"state":"unmovable"}])"));

  // One the next pass has to steer is.
  h.tree.File("run/tarvicd/irq.json", R"({"cpus":"1","saved":[],"unmovable":[]})");
  EXPECT_EQ(h.Run({"isolation", "check"}), 1) << h.err;
  EXPECT_EQ(h.out, "irq\t36\tvirtio1-req.0\t1\tunsteered\n");
}

TEST(IsolationTest, StatusMapsEveryCpu) {
  Host h;
  h.daemon.SetRecords({{"c2", {3, 1}}, {"c1", {1}}});
  h.tree.File("sys/devices/system/cpu/possible", "0-3\n");
  h.tree.File("sys/devices/system/cpu/online", "0-2\n");
  h.thread(10, 10, {0, 2});
  h.thread(10, 11, {0, 1, 2, 3});
  h.thread(20, 20, {1, 3});
  h.tree.File("proc/irq/24/smp_affinity_list", "0,2\n");
  h.tree.File("proc/irq/36/smp_affinity_list", "0-3\n");
  h.tree.File("proc/irq/36/effective_affinity_list", "1\n");
  ASSERT_EQ(h.Run({"isolation", "status"}), 0) << h.err;
  EXPECT_EQ(h.out,
            "CPU    STATE       HOLDER      TASKS  IRQS  SHARE  SW-CONTAINER  SW-KTHREAD  "
            "SW-OTHER  SW-UNSEEN  WAITING\n"
            "0      online      host            2     -      -             -           -  "
            "       -          -        -\n"
            "1      online      c1,c2           2     -      -             -           -  "
            "       -          -        -\n"
            "2      online      host            2     -      -             -           -  "
            "       -          -        -\n"
            "3      offline     c2              2     -      -             -           -  "
            "       -          -        -\n"
            "total  3/4 online  2 isolated      3     -                                    "
            "                          -\n");
  // With the daemon's memory of the masks: task 10 had CPU 1 and still has our mask, task 11
  // had CPUs 1 and 3 but its mask was set since, task 30 has gone.
  h.tree.File("run/tarvicd/masks.json",
              R"({"cpus":[[1,100,1],[3,100,1]],"tasks":[)"
              R"({"before":"0-2","ours":"0,2","chosen":0,"own":0,"ids":[10,1,30,1]},)"
              R"({"before":"0-3","ours":"0,2","chosen":0,"own":0,"ids":[11,1]}],"chose":[]})");
  ASSERT_EQ(h.Run({"isolation", "status"}), 0) << h.err;
  EXPECT_EQ(h.out,
            "CPU    STATE       HOLDER      TASKS  IRQS  SHARE  SW-CONTAINER  SW-KTHREAD  "
            "SW-OTHER  SW-UNSEEN  WAITING\n"
            "0      online      host            2     -      -             -           -  "
            "       -          -        -\n"
            "1      online      c1,c2           2     -      -             -           -  "
            "       -          -        1\n"
            "2      online      host            2     -      -             -           -  "
            "       -          -        -\n"
            "3      offline     c2              2     -      -             -           -  "
            "       -          -        1\n"
            "total  3/4 online  2 isolated      3     -                                    "
            "                          1\n");

  // Where the daemon steers interrupts each IRQ counts on the CPUs it is delivered to.
  h.tree.File("run/tarvicd/irq.json", R"({"cpus":"1,3","saved":[],"unmovable":[36]})");
  ASSERT_EQ(h.Run({"isolation", "status", "--output", "json"}), 0) << h.err;
  EXPECT_EQ(nlohmann::json::parse(h.out), nlohmann::json::parse(R"({"cpus":[
      {"cpu":0,"online":true,"holder":"host","tasks":2,"irqs":1,"waiting":null,"share":null,
       "switches":null},
      {"cpu":1,"online":true,"holder":"c1,c2","tasks":2,"irqs":1,"waiting":1,"share":null,
       "switches":null},
      {"cpu":2,"online":true,"holder":"host","tasks":2,"irqs":1,"waiting":null,"share":null,
       "switches":null},
      {"cpu":3,"online":false,"holder":"c2","tasks":2,"irqs":0,"waiting":1,"share":null,
       "switches":null}],
      "total":{"cpus":4,"online":3,"isolated":2,"tasks":3,"irqs":2,"waiting":1}})"));

  h.daemon.SetStatus(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service"));
  EXPECT_EQ(h.Run({"isolation", "status"}), 2);
  EXPECT_EQ(h.err, "rpc error: code = Unimplemented desc = unknown service\n");
}

// What a daemon counting noise answers for CPU 1, held by c1 for `elapsed` ns of which its
// container had `held`.
::cpuiso::GetCPUNoiseResponse noiseOnCpu1(uint64_t elapsed, uint64_t held, uint64_t other) {
  ::cpuiso::GetCPUNoiseResponse r;
  r.set_counted(true);
  ::cpuiso::CPUNoise* n = r.add_cpus();
  n->set_cpu(1);
  n->set_containerid("c1");
  n->set_elapsedns(elapsed);
  n->set_containerns(held);
  n->set_containerswitches(10);
  n->set_kthreadswitches(3);
  n->set_otherswitches(other);
  return r;
}

TEST(IsolationTest, StatusShowsTheNoiseOfIsolatedCpus) {
  Host h;
  h.daemon.SetRecords({{"c1", {1}}});
  h.tree.File("sys/devices/system/cpu/possible", "0-1\n");
  h.tree.File("sys/devices/system/cpu/online", "0-1\n");
  h.thread(10, 10, {0});
  h.daemon.SetNoise(noiseOnCpu1(2000000000, 1990000000, 0));
  ASSERT_EQ(h.Run({"isolation", "status"}), 0) << h.err;
  EXPECT_EQ(h.out,
            "CPU    STATE       HOLDER      TASKS  IRQS  SHARE  SW-CONTAINER  SW-KTHREAD  "
            "SW-OTHER  SW-UNSEEN  WAITING\n"
            "0      online      host            1     -      -             -           -  "
            "       -          -        -\n"
            "1      online      c1              0     -  99.5%            10           3  "
            "       0          0        -\n"
            "total  2/2 online  1 isolated      1     -                                    "
            "                          -\n");
  ASSERT_EQ(h.Run({"isolation", "status", "--output", "json"}), 0) << h.err;
  nlohmann::json doc = nlohmann::json::parse(h.out);
  EXPECT_EQ(doc["cpus"][0]["share"], nullptr);
  EXPECT_NEAR(doc["cpus"][1]["share"].get<double>(), 0.995, 1e-9);
  EXPECT_EQ(doc["cpus"][1]["switches"], nlohmann::json::parse(
                                            R"({"container":10,"kthread":3,"other":0,"unseen":0})"));

  // Each frame of --watch shows the interval since the one before.
  h.frames = 2;
  uint64_t elapsed = 2000000000, other = 0;
  h.betweenFrames = [&] {
    elapsed += 1000000000;
    other += 2;
    h.daemon.SetNoise(noiseOnCpu1(elapsed, elapsed - 500000000, other));
  };
  ASSERT_EQ(h.Run({"isolation", "status", "--watch", "1", "--output", "json"}), 0) << h.err;
  std::istringstream frames(h.out);
  std::string frame;
  int n = 0;
  while (std::getline(frames, frame)) {
    SCOPED_TRACE(frame);
    nlohmann::json f = nlohmann::json::parse(frame);
    EXPECT_EQ(f["cpus"][1]["switches"]["other"], 2);
    EXPECT_EQ(f["cpus"][1]["switches"]["container"], 0);
    n++;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(h.Run({"isolation", "status", "--watch", "-1"}), 1);
}

TEST(IsolationTest, CheckCannotTell) {
  Host h;
  h.daemon.SetRecords({{"c1", {1}}});
  // The fixture has no proc tree for tasks: /proc/<pid> entries are absent but proc exists.
  std::filesystem::remove_all(h.tree.Path("proc"));
  EXPECT_EQ(h.Run({"isolation", "check"}), 2);
  EXPECT_EQ(h.err, "open " + h.tree.Path("proc") + ": no such file or directory\n");

  h.daemon.SetRecords({});
  EXPECT_EQ(h.Run({"isolation", "check"}), 0) << "with nothing isolated nothing can leak";

  h.daemon.SetStatus(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service"));
  EXPECT_EQ(h.Run({"isolation", "check"}), 2);
  EXPECT_EQ(h.err, "rpc error: code = Unimplemented desc = unknown service\n");
}

TEST(IsolationTest, WithoutADaemon) {
  Host h;
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  const Row rows[] = {
      {{"isolation", "list"}, 1},
      {{"isolation", "create", "c1", "1"}, 1},
      {{"isolation", "destroy", "c1"}, 1},
      {{"isolation", "check"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    EXPECT_EQ(h.Run(row.args, "none.sock"), row.status);
    EXPECT_EQ(h.err, "failed to get new client:failed to dial \"" + h.tree.Path("none.sock") +
                         "\": context deadline exceeded\n");
    EXPECT_EQ(h.out, "");
  }
}

TEST(IsolationTest, HelpAndUsage) {
  Host h;
  const std::string isoHelp = kIsolationHelp, listHelp = kListHelp, createHelp = kCreateHelp,
                    statusHelp = kStatusHelp;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{"isolation"}, 0, isoHelp, ""},
      {{"isolation", "--help"}, 0, isoHelp, ""},
      {{"isolation", "help"}, 0, isoHelp, ""},
      {{"help", "isolation"}, 0, isoHelp, ""},
      {{"isolation", "h", "list"}, 0, listHelp, ""},
      {{"isolation", "list", "-h"}, 0, listHelp, ""},
      {{"isolation", "create", "--help"}, 0, createHelp, ""},
      {{"isolation", "status", "--help"}, 0, statusHelp, ""},
      {{"isolation", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"isolation", "help", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"isolation", "--output", "json", "list"}, 1,
       "Incorrect Usage: flag provided but not defined: -output\n\n" + isoHelp, ""},
      {{"isolation", "list", "--output", "yaml"}, 1,
       "Incorrect Usage: invalid value \"yaml\" for flag -output: want text or json\n\n" +
           listHelp,
       ""},
      {{"isolation", "list", "extra"}, 1,
       "Incorrect Usage: list takes 0 arguments, got 1\n\n" + listHelp, ""},
      {{"isolation", "create", "c1"}, 1,
       "Incorrect Usage: create takes 2 arguments, got 1\n\n" + createHelp, ""},
      {{"isolation", "create", "c1", "1", "--timeout", "5s"}, 1,
       "Incorrect Usage: flag provided but not defined: -timeout\n\n" + createHelp, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(h.Run(row.args), row.status);
    EXPECT_EQ(h.out, row.out);
    EXPECT_EQ(h.err, row.err);
  }
  EXPECT_TRUE(h.daemon.Creates().empty());
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
