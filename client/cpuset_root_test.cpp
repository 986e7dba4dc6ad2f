#include "client/cpuset_root.h"

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::client {
namespace {

using testsupport::FixtureTree;

const char kCgroup[] = "4:memory:/x\n3:cpuset:/\n2:cpu,cpuacct:/\n1:name=systemd:/\n0::/\n";

std::string mountLine(int id, const std::string& point, const std::string& fstype,
                      const std::string& super) {
  return std::to_string(id) + " 22 0:28 / " + point + " rw,relatime shared:9 - " + fstype + " " +
         fstype + " " + super + "\n";
}

TEST(CpusetRootTest, ParseCgroupMountsTakesEachControllerFromItsFirstMount) {
  std::string info = mountLine(30, "/sys/fs/cgroup", "tmpfs", "rw,mode=755") +
                     mountLine(31, "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                     mountLine(32, "/mnt/my\\040cpuset", "cgroup", "rw,cpuset") +
                     mountLine(33, "/other/cpuset", "cgroup", "rw,cpuset") +
                     mountLine(34, "/sys/fs/cgroup/systemd", "cgroup", "rw,xattr,name=systemd") +
                     mountLine(35, "/sys/fs/cgroup/unified", "cgroup2", "rw") +
                     mountLine(36, "/sys/fs/cgroup/pids", "cgroup", "rw,pids");
  auto mounts = ParseCgroupMounts(info, {"cpuset", "cpu", "cpuacct", "name=systemd"});
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mountpoint, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(mounts[0].subsystems, (std::vector<std::string>{"cpu", "cpuacct"}));
  EXPECT_EQ(mounts[1].mountpoint, "/mnt/my cpuset");
  EXPECT_EQ(mounts[2].subsystems, std::vector<std::string>{"name=systemd"});
}

TEST(CpusetRootTest, ParseCgroupFile) {
  auto names = ParseCgroupFile(kCgroup);
  ASSERT_TRUE(names.Ok());
  EXPECT_EQ(names.Value(),
            (std::vector<std::string>{"memory", "cpuset", "cpu", "cpuacct", "name=systemd"}));
  EXPECT_EQ(ParseCgroupFile("3:cpuset\n").Err().Message(),
            "invalid cgroup entry: must contain at least two colons: 3:cpuset");
}

TEST(CpusetRootTest, ReadAvailableCPUs) {
  struct Row {
    const char* name;
    bool mounted;
    bool withMems;
    const char* cgroup;
    std::string want;
  };
  const Row rows[] = {
      {.name = "root cpuset trimmed",
       .mounted = true,
       .withMems = true,
       .cgroup = kCgroup,
       .want = "0-3,8-11"},
      {.name = "mems unreadable", .mounted = true, .withMems = false, .cgroup = kCgroup},
      {.name = "not mounted", .mounted = false, .withMems = true, .cgroup = kCgroup},
      {.name = "process not in cpuset", .mounted = true, .withMems = true, .cgroup = "1:cpu:/\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureTree tree;
    std::string info = mountLine(20, "/", "ext4", "rw");
    if (row.mounted)
      info += mountLine(34, tree.Path("sys/fs/cgroup/cpuset"), "cgroup", "rw,cpuset");
    tree.File("proc/self/mountinfo", info);
    tree.File("proc/self/cgroup", row.cgroup);
    tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", " 0-3,8-11\n");
    if (row.withMems) tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0\n");
    EXPECT_EQ(ReadAvailableCPUs(tree.GetRoots()), row.want);
  }
}

TEST(CpusetRootTest, UnreadableTablesNameTheFile) {
  FixtureTree tree;
  tree.File("proc/self/mountinfo", "");
  auto points = FindCgroupMountpoints(tree.GetRoots());
  ASSERT_FALSE(points.Ok());
  EXPECT_EQ(points.Err().Message(), "Failed to parse cgroup information: open " +
                                        tree.Path("proc/self/cgroup") +
                                        ": no such file or directory");
  EXPECT_EQ(ReadAvailableCPUs(tree.GetRoots()), "");
}

}  // namespace
}  // namespace tarvi::client
