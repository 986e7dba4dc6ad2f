#include "cmd/tarvictl/commands/check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/isolation_host.h"

namespace tarvi::tarvictl::commands {
namespace {

TEST(IsolationTest, CheckListsTasksStillAllowedOnIsolatedCpus) {
  IsolationHost h;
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
  IsolationHost h;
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

// A container that asked while the daemon was down runs unisolated: check names it and what
// it asked for, and fails, whether anything is isolated or not.
TEST(IsolationTest, CheckNamesUnisolatedContainers) {
  IsolationHost h;
  h.thread(10, 10, {0, 1});
  ::cpuiso::GetCPUIsolationAuditResponse audit;
  ::cpuiso::UnisolatedContainer* u = audit.add_unisolated();
  u->set_containerid("4f3c2a1b");
  u->set_asked("2-3");
  h.daemon.SetAudit(audit);
  EXPECT_EQ(h.Run({"isolation", "check"}), 1) << h.err;
  EXPECT_EQ(h.out, "unisolated\t4f3c2a1b\t2-3\n");
  EXPECT_EQ(h.Run({"isolation", "check", "--output", "json"}), 1);
  EXPECT_EQ(nlohmann::json::parse(h.out),
            nlohmann::json::parse(R"([{"unisolated":"4f3c2a1b","asked":"2-3"}])"));

  h.daemon.SetAudit({});
  EXPECT_EQ(h.Run({"isolation", "check"}), 0) << h.err;
  EXPECT_EQ(h.out, "");
}

// A task wholly on a record's CPUs that is not its container's looks like the container's own
// in /proc; the daemon tells it by cgroup, and check names it and fails.
TEST(IsolationTest, CheckNamesStrangers) {
  IsolationHost h;
  h.daemon.SetRecords({{"c1", {1}}});
  h.thread(10, 10, {0});
  h.thread(20, 21, {1});
  ::cpuiso::GetCPUIsolationAuditResponse audit;
  ::cpuiso::Stranger* s = audit.add_strangers();
  s->set_pid(20);
  s->set_tid(21);
  s->set_comm("spin\tx");
  s->add_cpus(1);
  s->set_containerid("c1");
  s->set_cgroup("/sys/fs/cgroup/user.slice");
  h.daemon.SetAudit(audit);
  EXPECT_EQ(h.Run({"isolation", "check"}), 1) << h.err;
  EXPECT_EQ(h.out, "stranger\t20\t21\tspin?x\t1\tc1\t/sys/fs/cgroup/user.slice\n");
  EXPECT_EQ(h.Run({"isolation", "check", "--output", "json"}), 1);
  EXPECT_EQ(nlohmann::json::parse(h.out), nlohmann::json::parse(R"([{"stranger":20,"tid":21,
      "comm":"spin\tx","cpus":[1],"holder":"c1","cgroup":"/sys/fs/cgroup/user.slice"}])"));
}

TEST(IsolationTest, CheckCannotTell) {
  IsolationHost h;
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

// A host whose masks tarvictl cannot read is one it cannot tell about, never a clean one.
TEST(IsolationTest, CheckAndStatusCannotTellMasksTheyCannotRead) {
  struct Row {
    const char* name;
    std::string possible;  // the kernel's possible CPUs
    int failGet;           // errno of the read of thread 11's mask; 0: it reads
    std::string wantErr;
  };
  const Row rows[] = {
      {.name = "more possible cpus than a mask holds",
       .possible = "0-2047\n",
       .wantErr = "the kernel has 2048 possible cpus; tarvictl handles at most 1024\n"},
      {.name = "a mask the kernel will not hand over",
       .possible = "0-7\n",
       .failGet = EINVAL,
       .wantErr = "sched_getaffinity of tid 11: invalid argument; the kernel's cpu masks are "
                  "wider than 1024 cpus\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IsolationHost h;
    h.tree.File("sys/devices/system/cpu/possible", row.possible);
    h.tree.File("sys/devices/system/cpu/online", "0-7\n");
    h.daemon.SetRecords({{"c1", {1}}});
    h.thread(10, 10, {0});
    h.thread(10, 11, {0, 1});
    if (row.failGet != 0) h.masks.FailGet(11, row.failGet);
    for (const char* cmd : {"check", "status"}) {
      EXPECT_EQ(h.Run({"isolation", cmd}), 2) << cmd;
      EXPECT_EQ(h.err, row.wantErr) << cmd;
      EXPECT_EQ(h.out, "") << cmd;
    }
  }
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
