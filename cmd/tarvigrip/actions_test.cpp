/*
 * Runs the hook actions on configurations built in memory, with Dial callbacks that count their
 * calls and return an error, so no daemon is needed. withEnv makes the hook data, LogCapture
 * collects the records, and the dial count shows whether a hook got as far as the daemon. Where
 * prestartHook ends the process, the call is made inside EXPECT_EXIT, which runs it in a child
 * process; what the child changes, the dial counter included, is not seen by the test itself.
 */
#include "cmd/tarvigrip/actions.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"
#include "utils/log.h"

namespace tarvi::tarvigrip {
namespace {

using testsupport::LogCapture;

// Makes hook data with a fixed container id and the given environment. The Linux section is filled
// in only when `cpu` is given, so a row without it stands for a container that has no cpuset at
// all.
hookData withEnv(std::vector<std::string> env, const std::optional<oci::LinuxCPU>& cpu) {
  hookData d;
  d.state.id = "4f3c2a1b99";
  d.spec.process = oci::Process{.env = std::move(env)};
  if (cpu) d.spec.linuxConfig = oci::Linux{.resources = oci::LinuxResources{.cpu = cpu}};
  return d;
}

// The mismatch record depends on comparing texts, not sets of CPUs: "2-3" against "2,3" is logged
// although both name the same CPUs, and so is an empty request against "0-3".
TEST(ActionsTest, PrepareContainerInfo) {
  const std::string mismatch =
      "container 4f3c2a1b99 cpuset-cpus and ISOLATION_CORES are not same, please check at PaaS "
      "level";
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::optional<oci::LinuxCPU> cpu;
    std::string want;
    bool wantMismatch;
    std::string wantMems;
  };
  // Fields a row leaves out are value-initialized: no environment, no cpuset, an empty list wanted
  // and no mismatch. The row with a second "=" in its value expects an empty list rather than an
  // error, and as it has no cpuset either, both texts are empty and nothing is logged.
  const Row rows[] = {
      {.name = "nothing asked, no cpuset"},
      {.name = "same text",
       .env = {"ISOLATION_CORES=2-3"},
       .cpu = oci::LinuxCPU{.cpus = "2-3"},
       .want = "2-3"},
      {.name = "same CPUs, other text",
       .env = {"ISOLATION_CORES=2-3"},
       .cpu = oci::LinuxCPU{.cpus = "2,3"},
       .want = "2-3",
       .wantMismatch = true},
      {.name = "cpuset without request", .cpu = oci::LinuxCPU{.cpus = "0-3"}, .wantMismatch = true},
      {.name = "later entry wins",
       .env = {"ISOLATION_CORES=1", "PATH=/bin", "ISOLATION_CORES=2"},
       .cpu = oci::LinuxCPU{.cpus = "2"},
       .want = "2"},
      {.name = "later empty entry wins", .env = {"ISOLATION_CORES=1", "ISOLATION_CORES="}},
      {.name = "second = in value", .env = {"ISOLATION_CORES=1=2"}},
      {.name = "wrong case",
       .env = {"isolation_cores=1", "ISOLATION_CORES_X=1"},
       .cpu = oci::LinuxCPU{.cpus = "1"},
       .wantMismatch = true},
      {.name = "mems logged",
       .env = {"ISOLATION_CORES=1"},
       .cpu = oci::LinuxCPU{.cpus = "1", .mems = "0"},
       .want = "1",
       .wantMems = "container:4f3c2a1b99 ISOLATION_CORES:1 cpuset.mems:0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One capture per row, so that a record of an earlier row cannot satisfy the searches below.
    LogCapture logs;
    Result<ContainerInfo> got = prepareContainerInfo(withEnv(row.env, row.cpu), Roots{});
    // Stops the test on an error, because the lines below read Value(), which only a successful
    // result has.
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    const ContainerInfo& info = got.Value();
    EXPECT_EQ(info.ContainerID, "4f3c2a1b99");
    EXPECT_EQ(info.CPUSets, row.want);
    EXPECT_EQ(logs.Text().find(mismatch) != std::string::npos, row.wantMismatch);
    // Searches for the bare prefix, so a row without wantMems fails on a mems record with whatever
    // text; the full text is compared only where one is wanted.
    EXPECT_EQ(logs.Text().find("cpuset.mems:") != std::string::npos, !row.wantMems.empty());
    if (!row.wantMems.empty()) {
      EXPECT_NE(logs.Text().find(row.wantMems), std::string::npos);
    }
  }
}

// The daemon is dialled only for a container that asks: any other starts and stops at once
// while the daemon is down.
TEST(ActionsTest, DialsOnlyWhenAsked) {
  const Error down("failed to dial: down");
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::optional<oci::LinuxCPU> cpu;
    std::map<std::string, std::string> annotations;
    int wantDials;  // per stage
  };
  // A cpuset alone is no request, so the first row must not dial. The last row does set
  // ISOLATION_CORES, but its annotation marks a sandbox, and the request then counts as not made.
  const Row rows[] = {
      {.name = "nothing asked", .cpu = oci::LinuxCPU{.cpus = "1"}},
      {.name = "asked by environment", .env = {"ISOLATION_CORES=1"}, .wantDials = 1},
      {.name = "asked by annotation",
       .cpu = oci::LinuxCPU{.cpus = "1"},
       .annotations = {{"tarvic.io/isolation-cores", "cpuset"}},
       .wantDials = 1},
      {.name = "sandbox container",
       .env = {"ISOLATION_CORES=1"},
       .annotations = {{"io.kubernetes.cri.container-type", "sandbox"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hookData d = withEnv(row.env, row.cpu);
    d.spec.annotations = row.annotations;
    int dials = 0;
    // Failing here makes a hook that dials return straight away, so neither hook goes on to use a
    // client.
    Dial dial = [&]() -> Result<client::Client*> {
      dials++;
      return down;
    };
    LogCapture logs;
    // Under the default policy a failed dial is returned and does not end the process, which is
    // why prestartHook can be called directly here.
    EXPECT_EQ(prestartHook(d, Roots{}, dial), row.wantDials ? down : Error());
    EXPECT_EQ(postStopHook(d, Roots{}, dial), row.wantDials ? down : Error());
    // Prestart and poststop each resolve the request and dial for themselves, so a container that
    // asks costs two dials.
    EXPECT_EQ(dials, 2 * row.wantDials);
    // Without a dial the container's records read as if the daemon had answered.
    if (!row.wantDials) {
      EXPECT_NE(logs.Text().find("Isolation done"), std::string::npos);
    }
  }
}

// Under a refusing policy the container does not start (status 1) and nothing is sent; the
// defaults only log, and a daemon that is down lets the container start.
TEST(ActionsTest, PolicyRefusals) {
  const Error down("failed to dial \"/run/tarvicd/tarvicd.sock\": context deadline exceeded");
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::optional<oci::LinuxCPU> cpu;
    Policy policy;
    std::string wantRefusal;  // empty: prestart returns the dial error
  };
  // Taking the cpuset 2-3 out of the list 1-7 leaves 1 and 4 to 7, which the refusal prints as
  // "1,4-7". The first two rows differ only in the policy, and so does their outcome: the same
  // list reaches the dial in one and is refused in the other.
  const Row rows[] = {
      {.name = "foreign CPUs logged",
       .env = {"ISOLATION_CORES=1-7"},
       .cpu = oci::LinuxCPU{.cpus = "2-3"}},
      {.name = "foreign CPUs refused",
       .env = {"ISOLATION_CORES=1-7"},
       .cpu = oci::LinuxCPU{.cpus = "2-3"},
       .policy = {.refuseOutsideCpuset = true},
       .wantRefusal = "names CPUs 1,4-7 outside the container's cpuset 2-3"},
      {.name = "no cpuset refused",
       .env = {"ISOLATION_CORES=2"},
       .policy = {.refuseOutsideCpuset = true},
       .wantRefusal = "the container has no cpuset"},
      {.name = "own CPUs pass to the dial",
       .env = {"ISOLATION_CORES=2"},
       .cpu = oci::LinuxCPU{.cpus = "2-3"},
       .policy = {.refuseOutsideCpuset = true}},
      {.name = "daemon down refused",
       .env = {"ISOLATION_CORES=2"},
       .cpu = oci::LinuxCPU{.cpus = "2"},
       .policy = {.refuseDaemonDown = true},
       .wantRefusal = "context deadline exceeded; the container is not started"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hookData d = withEnv(row.env, row.cpu);
    int dials = 0;
    Dial dial = [&]() -> Result<client::Client*> {
      dials++;
      return down;
    };
    // A row without a refusal passes the policy in both hooks, so each dials once and returns the
    // dial error: two dials in all.
    if (row.wantRefusal.empty()) {
      LogCapture logs;
      EXPECT_EQ(prestartHook(d, Roots{}, dial, row.policy), down);
      EXPECT_EQ(postStopHook(d, Roots{}, dial, row.policy), down);
      EXPECT_EQ(dials, 2);
      continue;
    }
    // exitNow would end the test program itself, so the call runs in a child process. The pattern
    // is matched against the child's standard error and needs both the fixed prefix and the row's
    // own reason.
    EXPECT_EXIT(prestartHook(d, Roots{}, dial, row.policy), ::testing::ExitedWithCode(1),
                "Isolation Failed with err:.*" + row.wantRefusal);
    // A refused list never reached the daemon, so its poststop gives nothing back.
    if (row.policy.refuseOutsideCpuset) {
      // Only for the cpuset rule: refuseDaemonDown changes nothing in poststop, which would dial
      // and return the error.
      EXPECT_EQ(postStopHook(d, Roots{}, dial, row.policy), Error());
      // Counts the poststop alone, since the refused prestart ran in the child.
      EXPECT_EQ(dials, 0);
    }
  }
}

// On a kernel whose CPU ids do not fit the masks a container that asks is refused with the
// limit named, before any dial; one that asks nothing starts as ever.
TEST(ActionsTest, TooManyPossibleCpusRefusesARequest) {
  testsupport::FixtureTree tree;
  // The ids 0 to 2047 make 2048 possible CPUs, twice the 1024 named in the message.
  tree.File("sys/devices/system/cpu/possible", "0-2047\n");
  int dials = 0;
  Dial dial = [&]() -> Result<client::Client*> {
    dials++;
    return Error("failed to dial: down");
  };
  hookData asks = withEnv({"ISOLATION_CORES=2"}, oci::LinuxCPU{.cpus = "2"});
  EXPECT_EXIT(prestartHook(asks, tree.GetRoots(), dial), ::testing::ExitedWithCode(1),
              "Isolation Failed with err:the kernel has 2048 possible cpus; tarvigrip handles at "
              "most 1024");
  LogCapture logs;
  // Poststop resolves the request again, meets the same limit and takes it as nothing to give
  // back, so it succeeds without a dial.
  EXPECT_EQ(postStopHook(asks, tree.GetRoots(), dial), Error());
  // The tree is the same, but no CPUs are asked for, so the limit does not stop this container.
  hookData none = withEnv({}, oci::LinuxCPU{.cpus = "2"});
  EXPECT_EQ(prestartHook(none, tree.GetRoots(), dial), Error());
  // Covers the two calls made in this process, the poststop and the prestart without a request.
  EXPECT_EQ(dials, 0);
  EXPECT_NE(logs.Text().find("Isolation done"), std::string::npos);
}

TEST(ActionsTest, DestroyWithoutRequestDoesNotCallTheDaemon) {
  // A client without a connection fails every call, so success means no call was made.
  client::Client c(nullptr);
  // An Error reads as true when it holds one. Without CPUSets the function returns before it
  // touches the client.
  EXPECT_FALSE(DestroyIsolationEnv({.ContainerID = "abc"}, c));
  EXPECT_TRUE(DestroyIsolationEnv({.ContainerID = "abc", .CPUSets = "1"}, c));
}

}  // namespace
}  // namespace tarvi::tarvigrip
