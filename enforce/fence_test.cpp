/*
 * Checks the fence against a fixture tree, where cgroup files are plain files, so the tests see
 * which text ends up in which file and not a real move of a task. Each test lays out a hierarchy
 * and process 7, drives a Fence built on the tree's roots through Enclose or Follow, and in most
 * cases reads the files back.
 */
#include "enforce/fence.h"

#include <gtest/gtest.h>

#include "cpus/cpu_list.h"
#include "testsupport/fixture_tree.h"

namespace tarvi::enforce {
namespace {

using testsupport::FixtureTree;

// The list must parse: its value is taken without a look at the error.
cpus::cpuSet cpusOf(const char* list) { return cpus::ParseCpuList(list).Value(); }

// A version 1 cpuset hierarchy over `cpus`, and process 7 in `cpuset`.
void fenceHost(const FixtureTree& tree, const char* cpus, const char* cpuset) {
  tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", std::string(cpus) + "\n");
  // Enclose copies this text unchanged into a new fence, newline included.
  tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0-1\n");
  tree.File("sys/fs/cgroup/cpuset/cgroup.procs", "");
  tree.File("proc/7/cpuset", std::string(cpuset) + "\n");
}

TEST(Fence, TakesRootCpusetProcessesOnlyAndKeepsEveryCpuButTheIsolated) {
  struct Row {
    const char* name;
    const char* rootCpus;
    const char* cpuset;
    const char* isolated;
    const char* wantErr;   // "" when the process is fenced
    const char* wantCpus;  // the fence's CPUs when it is
  };
  const Row rows[] = {
      {.name = "root task", .rootCpus = "0-3", .cpuset = "/", .isolated = "1,3", .wantErr = "",
       .wantCpus = "0,2\n"},
      {.name = "container task", .rootCpus = "0-3", .cpuset = "/docker/abc", .isolated = "1",
       .wantErr = "process 7 is in cpuset /docker/abc, not the root cpuset"},
      {.name = "nothing left", .rootCpus = "1", .cpuset = "/", .isolated = "1",
       .wantErr = "no CPU of the root cpuset is left outside the isolated ones"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureTree tree;
    fenceHost(tree, row.rootCpus, row.cpuset);
    Fence fence(tree.GetRoots());
    Error err = fence.Enclose(7, cpusOf(row.isolated));
    EXPECT_EQ(err.Message(), row.wantErr);
    if (*row.wantErr != '\0') {
      // The process is written last, after the CPUs are set, so a refusal at an earlier step
      // leaves this file unmade, which reads as "".
      EXPECT_EQ(tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cgroup.procs"), "");
      continue;
    }
    EXPECT_EQ(tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cgroup.procs"), "7\n");
    EXPECT_EQ(tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cpuset.cpus"), row.wantCpus);
    EXPECT_EQ(tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cpuset.mems"), "0-1\n");
  }
}

TEST(Fence, WithoutAVersion1CpusetHierarchyNothingIsFenced) {
  FixtureTree tree;
  tree.File("proc/7/cpuset", "/\n");
  // The directory alone is not enough: prepare looks for cpuset.cpus in it.
  tree.Dir("sys/fs/cgroup/cpuset");
  Fence fence(tree.GetRoots());
  EXPECT_NE(fence.Enclose(7, cpusOf("1")).Message().find("no version 1 cpuset hierarchy"),
            std::string::npos);
}

TEST(Fence, FollowsTheIsolatedCpusAndReleasesWhenNoneAreLeft) {
  FixtureTree tree;
  fenceHost(tree, "0-3", "/");
  Fence fence(tree.GetRoots());
  fence.Follow(cpusOf("1"));  // nothing fenced yet: nothing made
  EXPECT_EQ(tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cpuset.cpus"), "");
  ASSERT_FALSE(fence.Enclose(7, cpusOf("1")));
  fence.Follow(cpusOf("1-2"));
  // CPUs 0-3 less 1-2.
  EXPECT_EQ(tree.Read("sys/fs/cgroup/cpuset/tarvic-fence/cpuset.cpus"), "0,3\n");
  fence.Follow({});
  // Release read 7 from the fence's file and wrote it here. The fence's directory is not checked:
  // rmdir fails while plain files are in it.
  EXPECT_EQ(tree.Read("sys/fs/cgroup/cpuset/cgroup.procs"), "7\n");
}

}  // namespace
}  // namespace tarvi::enforce
