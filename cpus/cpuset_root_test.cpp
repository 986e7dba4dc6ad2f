/*
 * Checks which source ReadAvailableCPUs picks for each cgroup layout. Every row builds a fixture
 * tree from a list of files and a list of mounts, then compares the returned CPU list. Files and
 * mounts are varied separately, so a row can hold readable files that must be passed over because
 * their hierarchy is not mounted or another one takes precedence.
 */
#include "cpus/cpuset_root.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::cpus {
namespace {

using testsupport::FixtureTree;

TEST(CpusetRootTest, ReadAvailableCPUs) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const std::string cg = "sys/fs/cgroup";
  // Each source names other CPUs, so the answer shows which one was read.
  const Files v1 = {{cg + "/cpuset/cpuset.cpus", " 0-3,8-11\n"},
                    {cg + "/cpuset/cpuset.mems", "0\n"}};
  // In the hybrid layout the unified hierarchy sits one directory lower, so the same file names
  // appear under another path.
  const Files hybridEffective = {{cg + "/unified/cpuset.cpus.effective", "0-5\n"},
                                 {cg + "/unified/cpuset.mems.effective", "0\n"}};
  const Files effective = {{cg + "/cpuset.cpus.effective", "0-5\n"},
                           {cg + "/cpuset.mems.effective", "0\n"}};
  const Files online = {{"sys/devices/system/cpu/online", "0-7\n"},
                        {"sys/devices/system/node/online", "0-1\n"}};
  // Takes its first list by value, so the shared constants stay unchanged from row to row.
  auto with = [](Files a, const Files& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  using Mounts = std::vector<std::pair<std::string, uint64_t>>;
  const Mounts v1Mount = {{cg + "/cpuset", CGROUP_SUPER_MAGIC}};
  const Mounts hybridUnified = {{cg + "/unified", CGROUP2_SUPER_MAGIC}};
  const Mounts hybrid = {v1Mount[0], hybridUnified[0]};
  const Mounts unified = {{cg, CGROUP2_SUPER_MAGIC}};
  struct Row {
    const char* name;
    Mounts mounts;
    Files files;
    // Left out where the answer must be empty.
    std::string want;
  };
  // Rows with one file of a pair check that CPUs without readable memory nodes do not count: v1
  // then gives nothing, while the unified root moves on to the online CPUs. In the row laid over a
  // hybrid layout, the files below the old mount points still exist, yet the answer is 0-7,
  // because the unified root itself has no effective list.
  const Row rows[] = {
      {.name = "version 1, root cpuset trimmed",
       .mounts = v1Mount,
       .files = with(v1, online),
       .want = "0-3,8-11"},
      {.name = "version 1 mems unreadable", .mounts = v1Mount, .files = {v1[0]}},
      {.name = "hybrid: version 1 wins",
       .mounts = hybrid,
       .files = with(with(v1, hybridEffective), online),
       .want = "0-3,8-11"},
      {.name = "hybrid with the v1 root unreadable: no fallback",
       .mounts = hybrid,
       .files = with(hybridEffective, online)},
      {.name = "hybrid without a v1 cpuset: the unified root",
       .mounts = hybridUnified,
       .files = with(hybridEffective, online),
       .want = "0-5"},
      {.name = "unified with the cpuset controller",
       .mounts = unified,
       .files = with(effective, online),
       .want = "0-5"},
      {.name = "unified without the cpuset controller",
       .mounts = unified,
       .files = online,
       .want = "0-7"},
      {.name = "unified, effective mems missing",
       .mounts = unified,
       .files = with({effective[0]}, online),
       .want = "0-7"},
      {.name = "unified, nothing readable", .mounts = unified, .files = {online[0]}},
      {.name = "unified laid over a hybrid layout",
       .mounts = {v1Mount[0], hybridUnified[0], unified[0]},
       .files = with(with(v1, hybridEffective), online),
       .want = "0-7"},
      {.name = "no cgroup mounted at all", .files = with(v1, online)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new tree for each row keeps one row's files and mounts from answering for the next.
    FixtureTree tree;
    for (const auto& [path, text] : row.files) tree.File(path, text);
    for (const auto& [rel, magic] : row.mounts) tree.Mount(rel, magic);
    EXPECT_EQ(ReadAvailableCPUs(tree.GetRoots()), row.want);
  }
}

}  // namespace
}  // namespace tarvi::cpus
