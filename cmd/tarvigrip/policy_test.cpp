/*
 * Runs the hook's policy checks on made-up configurations: a table of CPU lists and cpusets goes
 * through CheckWithinCpuset, and option texts go through the Check...Value functions and then
 * PolicyOf. Errors are compared by their whole text, and an empty text stands for success. No
 * daemon or host file takes part.
 */
#include "cmd/tarvigrip/policy.h"

#include <gtest/gtest.h>

namespace tarvi::tarvigrip {
namespace {

// Without a value linuxConfig is left untouched; an empty string builds it with an empty cpus.
// Both forms must get the same "has no cpuset" refusal.
oci::Spec withCpuset(const std::optional<std::string>& cpus) {
  oci::Spec spec;
  if (cpus) {
    spec.linuxConfig =
        oci::Linux{.resources = oci::LinuxResources{.cpu = oci::LinuxCPU{.cpus = *cpus}}};
  }
  return spec;
}

TEST(PolicyTest, CheckWithinCpuset) {
  struct Row {
    const char* name;
    std::string list;
    std::optional<std::string> cpuset;
    std::string err;
  };
  // A refusal names just the CPUs that lie outside: 1-63 less 4-5 leaves 1-3,6-63. A cpuset that
  // cannot be read counts as holding no CPU, so 2 is outside "x".
  const Row rows[] = {
      {.name = "same CPUs, other text", .list = "2-3", .cpuset = "2,3"},
      {.name = "part of the cpuset", .list = "3", .cpuset = "2-5"},
      {.name = "one CPU outside",
       .list = "2-4",
       .cpuset = "2-3",
       .err = "the CPU list 2-4 names CPUs 4 outside the container's cpuset 2-3 "
              "(--cpus-outside-cpuset refuse)"},
      {.name = "the whole host",
       .list = "1-63",
       .cpuset = "4-5",
       .err = "the CPU list 1-63 names CPUs 1-3,6-63 outside the container's cpuset 4-5 "
              "(--cpus-outside-cpuset refuse)"},
      {.name = "no cpuset",
       .list = "2",
       .err = "the CPU list 2 is refused: the container has no cpuset "
              "(--cpus-outside-cpuset refuse)"},
      {.name = "empty cpuset",
       .list = "2",
       .cpuset = "",
       .err = "the CPU list 2 is refused: the container has no cpuset "
              "(--cpus-outside-cpuset refuse)"},
      {.name = "unreadable cpuset",
       .list = "2",
       .cpuset = "x",
       .err = "the CPU list 2 names CPUs 2 outside the container's cpuset x "
              "(--cpus-outside-cpuset refuse)"},
      {.name = "unreadable list left to the usual checks", .list = "2-x", .cpuset = "2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckWithinCpuset(row.list, withCpuset(row.cpuset)).Message(), row.err);
  }
}

TEST(PolicyTest, OptionValues) {
  EXPECT_FALSE(CheckOutsideCpusetValue("log"));
  EXPECT_FALSE(CheckOutsideCpusetValue("refuse"));
  EXPECT_EQ(CheckOutsideCpusetValue("deny").Message(), "must be log or refuse");
  EXPECT_FALSE(CheckDaemonDownValue("start"));
  EXPECT_FALSE(CheckDaemonDownValue("refuse"));
  EXPECT_EQ(CheckDaemonDownValue("log").Message(), "must be start or refuse");
  EXPECT_FALSE(CheckDialTimeoutValue("1m30s"));
  EXPECT_EQ(CheckDialTimeoutValue("0").Message(), "must be at least 1ms");
  EXPECT_EQ(CheckDialTimeoutValue("5").Message(), "time: missing unit in duration \"5\"");

  Policy defaults = PolicyOf("log", "start", "60s");
  EXPECT_FALSE(defaults.refuseOutsideCpuset);
  EXPECT_FALSE(defaults.refuseDaemonDown);
  // Ties the text "60s" to the constant that Policy starts with; changing one without the other
  // fails here.
  EXPECT_EQ(defaults.dialTimeout, client::kDialLimit);
  Policy strict = PolicyOf("refuse", "refuse", "1m30s");
  EXPECT_TRUE(strict.refuseOutsideCpuset);
  EXPECT_TRUE(strict.refuseDaemonDown);
  // 1m30s is 60 + 30 seconds, so 90000 ms.
  EXPECT_EQ(strict.dialTimeout, std::chrono::milliseconds(90000));
}

}  // namespace
}  // namespace tarvi::tarvigrip
