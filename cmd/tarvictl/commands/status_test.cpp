/*
 * Checks the status subcommand against a made-up host, whose sys, proc and run files and threads
 * are written by the test, and a fake daemon that supplies records, audit and noise figures.
 * Tables are compared whole, so a change of width, column or order shows up here. Within a test
 * the host keeps its state from run to run: each later run sees the earlier files and records plus
 * what was added since, so the steps cannot be reordered freely.
 */
#include "cmd/tarvictl/commands/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/isolation_host.h"

namespace tarvi::tarvictl::commands {
namespace {

TEST(IsolationTest, StatusMapsEveryCpu) {
  IsolationHost h;
  // CPU 1 is in both records and c2 is given first, yet the holder must read c1,c2: records are
  // sorted by container ID before the holders are gathered.
  h.daemon.SetRecords({{"c2", {3, 1}}, {"c1", {1}}});
  // Four possible CPUs give four lines. CPU 3 is held but offline and still counts as isolated,
  // hence 3/4 online and 2 isolated, with the shared CPU 1 counted once.
  h.tree.File("sys/devices/system/cpu/possible", "0-3\n");
  h.tree.File("sys/devices/system/cpu/online", "0-2\n");
  // Each CPU is allowed to two of these three tasks, so every line says 2. The total says 3, since
  // it counts tasks and not the sum of the lines.
  h.thread(10, 10, {0, 2});
  h.thread(10, 11, {0, 1, 2, 3});
  h.thread(20, 20, {1, 3});
  // These IRQ files exist from the first run on, but the column stays "-" until irq.json shows
  // that interrupts are steered.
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
  // Only task 10 still waits. It had CPU 1, yet the line of CPU 3 counts it too: that line takes
  // all CPUs of the records holding it, and c2 holds both 1 and 3. The total is 1 because the task
  // is counted once over all held CPUs.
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
  // IRQ 24 has no effective list, so it counts on its allowed CPUs 0 and 2. IRQ 36 is allowed on
  // 0-3 but is delivered to CPU 1 and counts there alone. CPU 3 therefore has 0, a real zero and
  // not null, and the total is two IRQs.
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

  // A daemon that cannot be asked gives status 2 here, where list, create and destroy give 1.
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
  // Container and kthread switches are the same in every answer, so the difference between two
  // answers is 0 for both; only `other` can move.
  n->set_containerswitches(10);
  n->set_kthreadswitches(3);
  n->set_otherswitches(other);
  return r;
}

// Records kept by hand and unisolated containers are told in notes after the table; the table
// stays as it is.
TEST(IsolationTest, StatusNotesManualRecordsAndUnisolatedContainers) {
  IsolationHost h;
  h.daemon.SetRecords({{"test", {1}}});
  h.tree.File("sys/devices/system/cpu/possible", "0-1\n");
  h.tree.File("sys/devices/system/cpu/online", "0-1\n");
  h.thread(10, 10, {0});
  // The daemon has no audit set yet, so this run yields the bare table. The second run is compared
  // with it, which keeps the column layout out of this test.
  ASSERT_EQ(h.Run({"isolation", "status"}), 0) << h.err;
  const std::string table = h.out;
  ::cpuiso::GetCPUIsolationAuditResponse audit;
  // One entry of each kind, so the expected text also fixes the order of the notes: manual,
  // unisolated, strangers.
  audit.add_manual("test");
  ::cpuiso::UnisolatedContainer* u = audit.add_unisolated();
  u->set_containerid("4f3c2a1b");
  u->set_asked("cpuset");
  ::cpuiso::Stranger* s = audit.add_strangers();
  s->set_pid(42);
  s->set_tid(43);
  s->set_comm("spin");
  s->add_cpus(1);
  s->set_containerid("test");
  s->set_cgroup("/sys/fs/cgroup/user.slice");
  h.daemon.SetAudit(audit);
  ASSERT_EQ(h.Run({"isolation", "status"}), 0) << h.err;
  EXPECT_EQ(h.out, table +
                       "note: record test is kept by hand (create --manual); only destroy "
                       "removes it\n"
                       "note: container 4f3c2a1b asks for CPUs cpuset but holds no record: it "
                       "runs unisolated\n"
                       "note: stranger pid 42 tid 43 (spin) in cgroup /sys/fs/cgroup/user.slice "
                       "runs on isolated CPUs 1 of container test; its switches count as other\n");
}

TEST(IsolationTest, StatusShowsTheNoiseOfIsolatedCpus) {
  IsolationHost h;
  h.daemon.SetRecords({{"c1", {1}}});
  h.tree.File("sys/devices/system/cpu/possible", "0-1\n");
  h.tree.File("sys/devices/system/cpu/online", "0-1\n");
  h.thread(10, 10, {0});
  // 1990000000 of 2000000000 ns is 0.995, shown as 99.5%. CPU 0 has no figures and shows "-", and
  // the totals line leaves the noise columns blank.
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
  // JSON carries the share as a fraction, not as a percentage, and as a double it is compared with
  // a tolerance.
  EXPECT_NEAR(doc["cpus"][1]["share"].get<double>(), 0.995, 1e-9);
  EXPECT_EQ(doc["cpus"][1]["switches"],
            nlohmann::json::parse(R"({"container":10,"kthread":3,"other":0,"unseen":0})"));

  // Each frame of --watch shows the interval since the one before.
  h.frames = 2;
  // These start at the figures the daemon already holds, which the first snapshot under --watch
  // reads. That snapshot draws no frame and only serves as the base of the first interval.
  uint64_t elapsed = 2000000000, other = 0;
  // Every step adds one second and two other switches. The totals go 0, 2, 4, so both frames must
  // show 2; figures counted since the record would show 4 in the second.
  h.betweenFrames = [&] {
    elapsed += 1000000000;
    other += 2;
    h.daemon.SetNoise(noiseOnCpu1(elapsed, elapsed - 500000000, other));
  };
  ASSERT_EQ(h.Run({"isolation", "status", "--watch", "1", "--output", "json"}), 0) << h.err;
  // Each frame is a single line of JSON, so the output can be split at newlines and parsed frame
  // by frame.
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
  // A negative period is refused by the option's own check, with status 1 as for a bad command
  // line and not the 2 of a failed reading.
  EXPECT_EQ(h.Run({"isolation", "status", "--watch", "-1"}), 1);
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
