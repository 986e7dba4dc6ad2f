/*
 * Checks which task files are found for the containers of a host, and in what order, over cgroup
 * directories built in a fixture tree. Each row builds a tree of its own, with a mount table when
 * it needs the unified hierarchy, and the loop at the end compares full paths. Order is part of
 * what is checked: version 1 comes first, then one pattern after the other.
 */
#include "plugins/cpuiso/container_sources.h"

#include <gtest/gtest.h>

#include <functional>

#include "testsupport/fixture_tree.h"

namespace tarvi::plugins::cpuiso {
namespace {

using testsupport::FixtureTree;

// Mounts the unified hierarchy at <tree>/<dir> in the fixture's mount table.
void mountUnified(const FixtureTree& t, const std::string& dir) {
  // In mountinfo the fifth field is the mount point and the file system type follows the lone
  // dash. A dir with blanks would not work here, as they would split the field.
  t.File("proc/self/mountinfo",
         "22 1 0:21 / / rw - ext4 /dev/root rw\n"
         "41 22 0:38 / " + t.Path(dir) + " rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
}

TEST(ContainerTaskFilesTest, Table) {
  // The builders capture this by reference, so it has to live as long as the rows do.
  const std::string v1 = "sys/fs/cgroup/cpuset/docker/";
  struct Row {
    const char* name;
    std::function<void(const FixtureTree&)> build;
    std::vector<std::string> patterns;  // "<tree>" stands for the tree's path
    std::vector<std::string> want;      // paths inside the tree
  };
  const Row rows[] = {
      {.name = "nothing mounted", .build = [](const FixtureTree&) {}},
      {.name = "version 1 by name, files skipped",
       .build =
           [&](const FixtureTree& t) {
             // Made in the order b, a but expected as a, b, so the result cannot simply follow
             // creation.
             t.Dir(v1 + "b");
             t.Dir(v1 + "a");
             t.File(v1 + "cgroup.procs", "1\n");
           },
       .want = {v1 + "a/tasks", v1 + "b/tasks"}},
      {.name = "every engine's layout on the unified hierarchy, in pattern order",
       .build =
           [](const FixtureTree& t) {
             mountUnified(t, "cg");
             // The result lists podG/k4 before besteffort/podU/k3 although "besteffort" sorts
             // first: the order of the patterns outranks that of the paths.
             t.Dir("cg/kubepods/podG/k4");
             t.Dir("cg/kubepods/besteffort/podU/k3");
             t.Dir("cg/kubepods.slice/kubepods-podG.slice/crio-k2.scope");
             t.Dir("cg/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podU.slice/"
                   "cri-containerd-k1.scope");
             t.Dir("cg/libpod_parent/libpod-p2");
             t.Dir("cg/machine.slice/libpod-p1.scope");
             t.Dir("cg/system.slice/docker-s1.scope");
             // An ordinary service beside Docker's scope; it has no entry in want, so being in
             // system.slice is not enough.
             t.Dir("cg/system.slice/cron.service");
             t.Dir("cg/docker/d1");
             t.File("cg/docker/cgroup.procs", "");
           },
       .want = {"cg/docker/d1/cgroup.threads", "cg/system.slice/docker-s1.scope/cgroup.threads",
                "cg/machine.slice/libpod-p1.scope/cgroup.threads",
                "cg/libpod_parent/libpod-p2/cgroup.threads",
                "cg/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-podU.slice/"
                "cri-containerd-k1.scope/cgroup.threads",
                "cg/kubepods.slice/kubepods-podG.slice/crio-k2.scope/cgroup.threads",
                "cg/kubepods/podG/k4/cgroup.threads",
                "cg/kubepods/besteffort/podU/k3/cgroup.threads"}},
      {.name = "hybrid: version 1 first",
       .build =
           [&](const FixtureTree& t) {
             mountUnified(t, "sys/fs/cgroup/unified");
             t.Dir(v1 + "a");
             // The same container has a directory in both hierarchies, and both are wanted:
             // neither hides the other.
             t.Dir("sys/fs/cgroup/unified/system.slice/docker-a.scope");
           },
       .want = {v1 + "a/tasks", "sys/fs/cgroup/unified/system.slice/docker-a.scope/cgroup.threads"}},
      {.name = "mount point holding glob characters is taken literally",
       .build =
           [](const FixtureTree& t) {
             mountUnified(t, "cg[1]*");
             t.Dir("cg[1]*/docker/d1");
             // Read as a glob, "cg[1]*" would match this cg1x and miss the directory really called
             // "cg[1]*", giving d2 instead of d1.
             t.Dir("cg1x/docker/d2");
           },
       .want = {"cg[1]*/docker/d1/cgroup.threads"}},
      {.name = "patterns replace the built-in list, version 1 included",
       .build =
           [&](const FixtureTree& t) {
             mountUnified(t, "cg");
             t.Dir("cg/system.slice/docker-s1.scope");
             t.Dir(v1 + "a");
             // Custom patterns do not say which hierarchy they are in, so the file present
             // decides: mine/b has tasks and answers with it, while mine/a has none and falls to
             // cgroup.threads.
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
    // Rows that mount nothing leave proc without a mountinfo, and that must still give a
    // successful result.
    tree.Dir("proc");
    row.build(tree);
    std::vector<std::string> patterns;
    for (std::string p : row.patterns) patterns.push_back(p.replace(0, 6, tree.Path()));
    std::vector<std::string> want;
    for (const std::string& w : row.want) want.push_back(tree.Path(w));
    Result<std::vector<std::string>> got = ContainerTaskFiles(tree.GetRoots(), patterns);
    // Fatal, since Value() below needs a result; a failure here also ends the test before the
    // remaining rows.
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value(), want);
  }
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
