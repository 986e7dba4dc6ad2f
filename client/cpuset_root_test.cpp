/*
 * Checks the cgroup parsers on literal text and the choice of CPU source on a fixture tree.
 * mountLine builds the mountinfo lines for both, and kCgroup is the matching controller table of a
 * process under version 1. The table test gives each source its own CPU list and varies which
 * mounts and files exist, so the order of preference shows in the returned text. The last test
 * covers a table that cannot be opened.
 */
#include "client/cpuset_root.h"

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::client {
namespace {

using testsupport::FixtureTree;

// Holds the cases the parser must tell apart: a single controller, two sharing a line, a named
// hierarchy, and the version 2 line, whose controller field is empty.
const char kCgroup[] = "4:memory:/x\n3:cpuset:/\n2:cpu,cpuacct:/\n1:name=systemd:/\n0::/\n";

// Follows the mountinfo layout: the optional field "shared:9" comes before the lone "-", and file
// system type, source and super options come after it. The type doubles as the source.
std::string mountLine(int id, const std::string& point, const std::string& fstype,
                      const std::string& super) {
  return std::to_string(id) + " 22 0:28 / " + point + " rw,relatime shared:9 - " + fstype + " " +
         fstype + " " + super + "\n";
}

// Seven mounts shrink to three: tmpfs and cgroup2 have the wrong type, pids was not asked for, and
// /other/cpuset comes after another mount has claimed cpuset.
TEST(CpusetRootTest, ParseCgroupMountsTakesEachControllerFromItsFirstMount) {
  std::string info = mountLine(30, "/sys/fs/cgroup", "tmpfs", "rw,mode=755") +
                     mountLine(31, "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                     mountLine(32, "/mnt/my\\040cpuset", "cgroup", "rw,cpuset") +
                     mountLine(33, "/other/cpuset", "cgroup", "rw,cpuset") +
                     mountLine(34, "/sys/fs/cgroup/systemd", "cgroup", "rw,xattr,name=systemd") +
                     mountLine(35, "/sys/fs/cgroup/unified", "cgroup2", "rw") +
                     mountLine(36, "/sys/fs/cgroup/pids", "cgroup", "rw,pids");
  // The names are in a different order from the mounts on purpose; the result follows the mount
  // table.
  auto mounts = ParseCgroupMounts(info, {"cpuset", "cpu", "cpuacct", "name=systemd"});
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mountpoint, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(mounts[0].subsystems, (std::vector<std::string>{"cpu", "cpuacct"}));
  // mountinfo writes a space as the octal escape \040, which has to be decoded before the path can
  // be opened.
  EXPECT_EQ(mounts[1].mountpoint, "/mnt/my cpuset");
  EXPECT_EQ(mounts[2].subsystems, std::vector<std::string>{"name=systemd"});
}

// Names come back in file order with the pair split up, and the "0::/" line leaves no empty name
// behind. The bad line has one colon and is quoted in the error.
TEST(CpusetRootTest, ParseCgroupFile) {
  auto names = ParseCgroupFile(kCgroup);
  ASSERT_TRUE(names.Ok());
  EXPECT_EQ(names.Value(),
            (std::vector<std::string>{"memory", "cpuset", "cpu", "cpuacct", "name=systemd"}));
  EXPECT_EQ(ParseCgroupFile("3:cpuset\n").Err().Message(),
            "invalid cgroup entry: must contain at least two colons: 3:cpuset");
}

TEST(CpusetRootTest, ReadAvailableCPUs) {
  const char kUnifiedOnly[] = "0::/user.slice\n";
  // Each source names other CPUs, so the answer shows which one was read.
  const std::vector<std::pair<std::string, std::string>> v1 = {{"v1/cpuset.cpus", " 0-3,8-11\n"},
                                                               {"v1/cpuset.mems", "0\n"}};
  const std::vector<std::pair<std::string, std::string>> effective = {
      {"unified/cpuset.cpus.effective", "0-5\n"}, {"unified/cpuset.mems.effective", "0\n"}};
  const std::vector<std::pair<std::string, std::string>> online = {
      {"sys/devices/system/cpu/online", "0-7\n"}, {"sys/devices/system/node/online", "0-1\n"}};
  // Takes `a` by value, so the shared source lists stay unchanged for the rows that follow.
  auto with = [](std::vector<std::pair<std::string, std::string>> a,
                 const std::vector<std::pair<std::string, std::string>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    const char* name;
    bool v1Mount, unifiedMount;
    const char* cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // A row without `.want` expects an empty answer. Some of these do provide online CPUs, which
  // proves that the fallback is refused and not merely unavailable: a version 1 cpuset mount rules
  // it out, and so does having no cgroup mount.
  const Row rows[] = {
      {.name = "version 1 only, root cpuset trimmed",
       .v1Mount = true,
       .cgroup = kCgroup,
       .files = with(v1, online),
       .want = "0-3,8-11"},
      {.name = "version 1 mems unreadable", .v1Mount = true, .cgroup = kCgroup, .files = {v1[0]}},
      {.name = "process not in the v1 cpuset", .v1Mount = true, .cgroup = "1:cpu:/\n"},
      {.name = "hybrid: version 1 wins",
       .v1Mount = true,
       .unifiedMount = true,
       .cgroup = kCgroup,
       .files = with(with(v1, effective), online),
       .want = "0-3,8-11"},
      {.name = "hybrid with the v1 root unreadable: no fallback",
       .v1Mount = true,
       .unifiedMount = true,
       .cgroup = kCgroup,
       .files = with(effective, online)},
      {.name = "unified with the cpuset controller",
       .unifiedMount = true,
       .cgroup = kUnifiedOnly,
       .files = with(effective, online),
       .want = "0-5"},
      {.name = "unified without the cpuset controller",
       .unifiedMount = true,
       .cgroup = kUnifiedOnly,
       .files = online,
       .want = "0-7"},
      {.name = "unified, effective mems missing",
       .unifiedMount = true,
       .cgroup = kUnifiedOnly,
       .files = with({effective[0]}, online),
       .want = "0-7"},
      {.name = "unified, nothing readable",
       .unifiedMount = true,
       .cgroup = kUnifiedOnly,
       .files = {online[0]}},
      {.name = "no cgroup mounted at all", .cgroup = kUnifiedOnly, .files = online},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new tree for each row keeps one row's files from satisfying the next.
    FixtureTree tree;
    std::string info = mountLine(20, "/", "ext4", "rw");
    // The mount point is the full fixture path because ReadAvailableCPUs opens what mountinfo
    // names without putting a root before it.
    if (row.v1Mount) info += mountLine(34, tree.Path("v1"), "cgroup", "rw,cpuset");
    if (row.unifiedMount) info += mountLine(35, tree.Path("unified"), "cgroup2", "rw,nsdelegate");
    tree.File("proc/self/mountinfo", info);
    tree.File("proc/self/cgroup", row.cgroup);
    // Both directories exist in every row, so what varies is the mount table and the files, not
    // the presence of the mount point.
    tree.Dir("v1");
    tree.Dir("unified");
    for (const auto& [path, text] : row.files) tree.File(path, text);
    EXPECT_EQ(ReadAvailableCPUs(tree.GetRoots()), row.want);
  }
}

TEST(CpusetRootTest, UnreadableTablesNameTheFile) {
  FixtureTree tree;
  // Empty but readable, so the first read succeeds and the error must come from the missing cgroup
  // table.
  tree.File("proc/self/mountinfo", "");
  auto points = FindCgroupMountpoints(tree.GetRoots());
  ASSERT_FALSE(points.Ok());
  EXPECT_EQ(points.Err().Message(), "Failed to parse cgroup information: open " +
                                        tree.Path("proc/self/cgroup") +
                                        ": no such file or directory");
  // The same failure is swallowed here: the caller gets "" and the reason goes to the log.
  EXPECT_EQ(ReadAvailableCPUs(tree.GetRoots()), "");
}

}  // namespace
}  // namespace tarvi::client
