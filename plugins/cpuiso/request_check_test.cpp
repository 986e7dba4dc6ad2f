/*
 * Checks the verdict on a create request's CPU list, down to the exact message, and the reading of
 * the host's CPUs from a fixture tree. The order of the checks is covered as well, by lists with
 * more than one fault.
 */
#include "plugins/cpuiso/request_check.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::plugins::cpuiso {
namespace {

using Cpus = std::vector<uint32_t>;

TEST(RequestCheckTest, CheckRequestCpus) {
  // The gap at 4 and 5 lets a row ask for a CPU that is below the count of 8 yet outside the set.
  const HostCpus host{.available = cpus::cpuSet::Of({0, 1, 2, 3, 6}), .count = 8};
  const HostCpus unknown{.count = 8};
  struct Row {
    const char* name;
    Cpus cpus;
    HostCpus host;
    std::string err;
  };
  // The length check counts entries, not different CPUs: eight times CPU 2 passes on a host of 8.
  // The nine-entry row also holds CPU 0 but must get the length message, which shows that check
  // comes first.
  const Row rows[] = {
      {.name = "within the cpuset", .cpus = {2, 3, 6}, .host = host},
      {.name = "none", .cpus = {}, .host = host},
      {.name = "repeats up to the count", .cpus = {2, 2, 2, 2, 2, 2, 2, 2}, .host = host},
      {.name = "cpu 0", .cpus = {2, 0}, .host = host, .err = "Contain 0 core"},
      {.name = "outside the cpuset",
       .cpus = {2, 5},
       .host = host,
       .err = "requested CPUs are not available - requested 2,5, available:0-3,6"},
      {.name = "beyond the host",
       .cpus = {9},
       .host = host,
       .err = "requested CPUs are not available - requested 9, available:0-3,6"},
      {.name = "cpuset unknown: only the count and cpu 0", .cpus = {7, 5}, .host = unknown},
      {.name = "cpuset unknown, cpu 0", .cpus = {0}, .host = unknown, .err = "Contain 0 core"},
      {.name = "more entries than cpus, looked at first",
       .cpus = {0, 2, 2, 2, 2, 2, 2, 2, 2},
       .host = host,
       .err = "cpu list of 9 entries is longer than the host's 8 cpus"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Accepted rows leave err empty, which matches the message of an Error that holds none.
    EXPECT_EQ(CheckRequestCpus(row.cpus, row.host).Message(), row.err);
  }
}

// A million entries are refused by their number alone.
TEST(RequestCheckTest, HugeListRefusedByItsLength) {
  // Every entry is CPU 2 and the available set is unknown, so the length is the only thing that
  // can refuse this list.
  const Cpus huge(1'000'000, 2);
  EXPECT_EQ(CheckRequestCpus(huge, HostCpus{.count = 4}).Message(),
            "cpu list of 1000000 entries is longer than the host's 4 cpus");
}

TEST(RequestCheckTest, ReadHostCpus) {
  const std::string cg = "sys/fs/cgroup";
  {
    SCOPED_TRACE("v1 root cpuset and the possible cpus");
    testsupport::FixtureTree tree;
    tree.Mount(cg + "/cpuset", CGROUP_SUPER_MAGIC);
    tree.File(cg + "/cpuset/cpuset.cpus", "1-3\n");
    tree.File(cg + "/cpuset/cpuset.mems", "0\n");
    tree.File("sys/devices/system/cpu/possible", "0-5\n");
    HostCpus got = ReadHostCpus(tree.GetRoots());
    ASSERT_TRUE(got.available.has_value());
    EXPECT_EQ(*got.available, cpus::cpuSet::Of({1, 2, 3}));
    // The count comes from the possible CPUs, 0-5, and not from the cpuset, which holds only
    // three.
    EXPECT_EQ(got.count, 6u);
  }
  {
    SCOPED_TRACE("nothing readable");
    testsupport::FixtureTree tree;
    // Neither file exists in the empty tree, so both fields keep their defaults and no error is
    // raised.
    HostCpus got = ReadHostCpus(tree.GetRoots());
    EXPECT_FALSE(got.available.has_value());
    EXPECT_EQ(got.count, cpus::kMaxCpus);
  }
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
