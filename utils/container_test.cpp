/*
 * Runs the container lookups against temporary trees that imitate runtime state directories and
 * cgroup hierarchies. The first two tests cover IsContainerRunning with the default and with
 * configured roots. The table test builds one tree per row, calls ContainerTaskFiles and then
 * ContainerDirs with the same roots and patterns, and checks that both agree. Mounts are only
 * simulated, so no real cgroup file system or privileges are needed.
 */
#include "utils/container.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <unistd.h>

#include <functional>

#include "testsupport/fixture_tree.h"

namespace tarvi {
namespace {

using testsupport::FixtureTree;

// One tree serves all rows, since the lookups only read it. Each of the five default roots holds
// one container of its own, so a root dropped from the list fails its row.
TEST(IsContainerRunningTest, Table) {
  FixtureTree tree;
  tree.Dir("run/runc/c1");
  tree.Dir("run/docker/runtime-runc/moby/c2");
  tree.Dir("run/containerd/runc/k8s.io/k1");
  tree.Dir("run/containerd/runc/moby/k2");
  tree.Dir("run/crun/p1");
  tree.Dir("run/containerd/runc/other/k3");  // a namespace nobody asked for
  tree.File("run/runc/plainfile", "");
  tree.Dir("run/runc/sub/deeper");
  ASSERT_EQ(::symlink(tree.Path("run/runc/c1").c_str(), tree.Path("run/runc/link").c_str()), 0);
  // The link exists but its target does not; a lookup that did not follow links would count it as
  // running.
  ASSERT_EQ(::symlink("/nonexistent", tree.Path("run/runc/dangling").c_str()), 0);

  struct Row {
    const char* name;
    std::string id;
    bool want;
  };
  // The rows from "empty" to "NUL byte" would all reach something that exists, such as run/runc
  // itself, run/runc/sub/deeper or c1, so only the check of the id makes them false.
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

// c1 lies under a default root that is not in the configured list, so finding it would mean the
// defaults were still searched.
TEST(IsContainerRunningTest, ConfiguredRootsReplaceTheDefaults) {
  FixtureTree tree;
  tree.Dir("run/runc/c1");
  tree.Dir("x/c2");
  tree.Dir("y/c3");
  const std::vector<std::string> roots = {tree.Path("x"), tree.Path("y")};
  EXPECT_FALSE(IsContainerRunning(roots, "c1"));
  EXPECT_TRUE(IsContainerRunning(roots, "c2"));
  // c3 is only in the second root, which shows that the search goes on after a miss.
  EXPECT_TRUE(IsContainerRunning(roots, "c3"));
  // An empty list means no roots here; falling back to the defaults is up to the caller.
  EXPECT_FALSE(IsContainerRunning({}, "c2"));
}

// Results are compared as whole vectors, so order, duplicates and extra entries matter as well as
// the matches.
TEST(ContainerTaskFilesTest, Table) {
  const std::string v1 = "sys/fs/cgroup/cpuset/docker/";
  const std::string u = "sys/fs/cgroup/";
  struct Row {
    const char* name;
    std::function<void(const FixtureTree&)> build;
    std::vector<std::string> patterns;  // "<tree>" stands for the tree's path
    std::vector<std::string> want;      // paths inside the tree
    // Changed only by the row that needs glob characters in the path of sys itself.
    std::string sys = "sys";            // where the roots' sys lies in the tree
  };
  const Row rows[] = {
      {.name = "nothing mounted", .build = [](const FixtureTree&) {}},
      {.name = "version 1 by name, files skipped",
       .build =
           [&](const FixtureTree& t) {
             // Created as b, then a, so that the expected order has to come from sorting. Nothing
             // is mounted: the version 1 directory is read by its path alone, without asking for
             // its type.
             t.Dir(v1 + "b");
             t.Dir(v1 + "a");
             t.File(v1 + "cgroup.procs", "1\n");
           },
       .want = {v1 + "a/tasks", v1 + "b/tasks"}},
      {.name = "every engine's layout on the unified hierarchy, in pattern order",
       .build =
           [&](const FixtureTree& t) {
             // The base itself is the unified hierarchy, so the built-in patterns apply directly
             // below it. The directories are created in nearly the reverse of the pattern order,
             // to show that creation order does not count.
             t.Mount("sys/fs/cgroup", CGROUP2_SUPER_MAGIC);
             t.Dir(u + "kubepods/podG/k4");
             t.Dir(u + "kubepods/besteffort/podU/k3");
             t.Dir(u + "kubepods.slice/kubepods-podG.slice/crio-k2.scope");
             t.Dir(u + "kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podU.slice/"
                   "cri-containerd-k1.scope");
             t.Dir(u + "libpod_parent/libpod-p2");
             t.Dir(u + "machine.slice/libpod-p1.scope");
             t.Dir(u + "system.slice/docker-s1.scope");
             // An ordinary service that no pattern matches.
             t.Dir(u + "system.slice/cron.service");
             t.Dir(u + "docker/d1");
             t.File(u + "docker/cgroup.procs", "");
           },
       .want = {u + "docker/d1/cgroup.threads", u + "system.slice/docker-s1.scope/cgroup.threads",
                u + "machine.slice/libpod-p1.scope/cgroup.threads",
                u + "libpod_parent/libpod-p2/cgroup.threads",
                u + "kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podU.slice/"
                "cri-containerd-k1.scope/cgroup.threads",
                u + "kubepods.slice/kubepods-podG.slice/crio-k2.scope/cgroup.threads",
                u + "kubepods/podG/k4/cgroup.threads",
                u + "kubepods/besteffort/podU/k3/cgroup.threads"}},
      {.name = "hybrid: version 1 first",
       .build =
           [&](const FixtureTree& t) {
             // Container a appears in both hierarchies and is expected twice, once as tasks and
             // once as cgroup.threads: entries are not merged by container.
             t.Mount("sys/fs/cgroup/cpuset", CGROUP_SUPER_MAGIC);
             t.Mount("sys/fs/cgroup/unified", CGROUP2_SUPER_MAGIC);
             t.Dir(v1 + "a");
             t.Dir("sys/fs/cgroup/unified/system.slice/docker-a.scope");
           },
       .want = {v1 + "a/tasks", "sys/fs/cgroup/unified/system.slice/docker-a.scope/cgroup.threads"}},
      {.name = "mount point holding glob characters is taken literally",
       .build =
           [](const FixtureTree& t) {
             // Read as a glob, s[1]* matches s1x and not the directory of that literal name, so
             // without escaping the result would be d2 instead of d1.
             t.Mount("s[1]*/fs/cgroup", CGROUP2_SUPER_MAGIC);
             t.Dir("s[1]*/fs/cgroup/docker/d1");
             t.Mount("s1x/fs/cgroup", CGROUP2_SUPER_MAGIC);
             t.Dir("s1x/fs/cgroup/docker/d2");
           },
       .want = {"s[1]*/fs/cgroup/docker/d1/cgroup.threads"},
       .sys = "s[1]*"},
      {.name = "unified laid over a hybrid layout: the shadowed mounts are not read",
       .build =
           [&](const FixtureTree& t) {
             // The inner mount still answers cgroup2, but the base, mounted later, does too and
             // wins. The container "old" must therefore not appear.
             t.Mount("sys/fs/cgroup/unified", CGROUP2_SUPER_MAGIC);
             t.Dir("sys/fs/cgroup/unified/docker/old");
             t.Mount("sys/fs/cgroup", CGROUP2_SUPER_MAGIC);
             t.Dir("sys/fs/cgroup/system.slice/docker-s1.scope");
           },
       .want = {"sys/fs/cgroup/system.slice/docker-s1.scope/cgroup.threads"}},
      {.name = "patterns replace the built-in list, version 1 included",
       .build =
           [&](const FixtureTree& t) {
             // The first three directories set up containers that the built-in search would find,
             // so their absence from the result shows that it was skipped.
             t.Mount("sys/fs/cgroup", CGROUP2_SUPER_MAGIC);
             t.Dir("sys/fs/cgroup/system.slice/docker-s1.scope");
             t.Dir(v1 + "a");
             // b has a tasks file and a has none, so one pattern yields both kinds of file name,
             // chosen for each directory separately.
             t.File("mine/b/tasks", "");
             t.Dir("mine/a");
             t.Dir("other/c");
           },
       .patterns = {"<tree>/mine/*", "<tree>/nothing/*", "<tree>/other/*"},
       .want = {"mine/a/cgroup.threads", "mine/b/tasks", "other/c/cgroup.threads"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureTree tree;
    tree.Dir("proc");
    row.build(tree);
    std::vector<std::string> patterns;
    // Six is the length of "<tree>", so every pattern in the table has to start with it. p is a
    // copy, which leaves the row unchanged.
    for (std::string p : row.patterns) patterns.push_back(p.replace(0, 6, tree.Path()));
    std::vector<std::string> want;
    for (const std::string& w : row.want) want.push_back(tree.Path(w));
    Roots roots = tree.GetRoots();
    // Only the path changes; fsType still answers from this tree's mounts.
    roots.sys = tree.Path(row.sys);
    Result<std::vector<std::string>> got = ContainerTaskFiles(roots, patterns);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value(), want);
    // The directories are those of the same files, in the same order.
    Result<std::vector<std::string>> dirs = ContainerDirs(roots, patterns);
    ASSERT_TRUE(dirs.Ok()) << dirs.Err().Message();
    // Has to stop the test on a mismatch, because the loop below indexes both vectors by the size
    // of want.
    ASSERT_EQ(dirs.Value().size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      // Appends the file name of the expected path, such as "/tasks", to the directory and expects
      // the full path back.
      EXPECT_EQ(dirs.Value()[i] + want[i].substr(want[i].rfind('/')), want[i]);
    }
  }
}

}  // namespace
}  // namespace tarvi
