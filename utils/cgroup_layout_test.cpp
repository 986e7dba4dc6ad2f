/*
 * Checks DetectCgroupLayout against simulated mounts. Each row lists paths with their file system
 * types and the two roots expected back; the loop builds a new tree for the row, mounts the paths
 * and compares. Expected paths are relative, because the tree's location is known only at run
 * time.
 */
#include "utils/cgroup_layout.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <utility>
#include <vector>

#include "testsupport/fixture_tree.h"

namespace tarvi {
namespace {

TEST(CgroupLayoutTest, Table) {
  const std::string cg = "sys/fs/cgroup";
  struct Row {
    const char* name;
    // The tree keeps one type per path in a map, so the order documents the scenario and does not
    // affect the answer.
    std::vector<std::pair<std::string, uint64_t>> mounts;  // in mount order
    std::string wantCpuset, wantUnified;                   // paths inside the tree
  };
  // Rows that set TMPFS_MAGIC on the base fix its type, so they do not depend on the file system
  // that holds the temporary directory.
  const Row rows[] = {
      {.name = "nothing mounted"},
      {.name = "version 1",
       .mounts = {{cg, TMPFS_MAGIC}, {cg + "/cpuset", CGROUP_SUPER_MAGIC}},
       .wantCpuset = cg + "/cpuset"},
      {.name = "hybrid",
       .mounts = {{cg, TMPFS_MAGIC},
                  {cg + "/cpuset", CGROUP_SUPER_MAGIC},
                  {cg + "/unified", CGROUP2_SUPER_MAGIC}},
       .wantCpuset = cg + "/cpuset",
       .wantUnified = cg + "/unified"},
      {.name = "hybrid without a version 1 cpuset",
       .mounts = {{cg, TMPFS_MAGIC}, {cg + "/unified", CGROUP2_SUPER_MAGIC}},
       .wantUnified = cg + "/unified"},
      {.name = "unified", .mounts = {{cg, CGROUP2_SUPER_MAGIC}}, .wantUnified = cg},
      // The older mounts beneath are still listed and still answer; the path itself decides.
      {.name = "unified laid over a hybrid layout",
       .mounts = {{cg + "/cpuset", CGROUP_SUPER_MAGIC},
                  {cg + "/unified", CGROUP2_SUPER_MAGIC},
                  {cg, CGROUP2_SUPER_MAGIC}},
       .wantUnified = cg},
      {.name = "a cpuset directory that is not a version 1 hierarchy",
       .mounts = {{cg, TMPFS_MAGIC}, {cg + "/cpuset", TMPFS_MAGIC}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A tree per row keeps the mounts of one row out of the next.
    testsupport::FixtureTree tree;
    for (const auto& [rel, magic] : row.mounts) tree.Mount(rel, magic);
    CgroupLayout got = DetectCgroupLayout(tree.GetRoots());
    // An empty expectation has to stay "": tree.Path("") would give the root of the tree, not an
    // empty string.
    EXPECT_EQ(got.cpuset, row.wantCpuset.empty() ? "" : tree.Path(row.wantCpuset));
    EXPECT_EQ(got.unified, row.wantUnified.empty() ? "" : tree.Path(row.wantUnified));
  }
}

}  // namespace
}  // namespace tarvi
