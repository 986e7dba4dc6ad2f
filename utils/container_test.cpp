#include "utils/container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/fixture_tree.h"

namespace tarvi {
namespace {

TEST(IsContainerRunningTest, Table) {
  testsupport::FixtureTree tree;
  tree.Dir("run/runc/c1");
  tree.Dir("run/docker/runtime-runc/moby/c2");
  tree.Dir("run/containerd/runc/k8s.io/k1");
  tree.Dir("run/containerd/runc/moby/k2");
  tree.Dir("run/crun/p1");
  tree.Dir("run/containerd/runc/other/k3");  // a namespace nobody asked for
  tree.File("run/runc/plainfile", "");
  tree.Dir("run/runc/sub/deeper");
  ASSERT_EQ(::symlink(tree.Path("run/runc/c1").c_str(), tree.Path("run/runc/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", tree.Path("run/runc/dangling").c_str()), 0);

  struct Row {
    const char* name;
    std::string id;
    bool want;
  };
  const Row rows[] = {
      {.name = "under runc", .id = "c1", .want = true},
      {.name = "under moby", .id = "c2", .want = true},
      {.name = "under containerd k8s.io", .id = "k1", .want = true},
      {.name = "under containerd moby", .id = "k2", .want = true},
      {.name = "under crun", .id = "p1", .want = true},
      {.name = "other containerd namespace", .id = "k3", .want = false},
      {.name = "a plain file counts", .id = "plainfile", .want = true},
      {.name = "symlink followed", .id = "link", .want = true},
      {.name = "dangling symlink", .id = "dangling", .want = false},
      {.name = "absent", .id = "c3", .want = false},
      {.name = "empty", .id = "", .want = false},
      {.name = "dot", .id = ".", .want = false},
      {.name = "dot dot", .id = "..", .want = false},
      {.name = "slash", .id = "sub/deeper", .want = false},
      {.name = "NUL byte", .id = std::string("c1\0x", 4), .want = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsContainerRunning(DefaultRuntimeRoots(tree.GetRoots()), row.id), row.want);
  }
}

TEST(IsContainerRunningTest, ConfiguredRootsReplaceTheDefaults) {
  testsupport::FixtureTree tree;
  tree.Dir("run/runc/c1");
  tree.Dir("x/c2");
  tree.Dir("y/c3");
  const std::vector<std::string> roots = {tree.Path("x"), tree.Path("y")};
  EXPECT_FALSE(IsContainerRunning(roots, "c1"));
  EXPECT_TRUE(IsContainerRunning(roots, "c2"));
  EXPECT_TRUE(IsContainerRunning(roots, "c3"));
  EXPECT_FALSE(IsContainerRunning({}, "c2"));
}

}  // namespace
}  // namespace tarvi
