/*
 * Checks that OwnerOf matches an ID as a whole word in the last path element.
 */
#include "utils/owners.h"

#include <gtest/gtest.h>

namespace tarvi {
namespace {

TEST(OwnerOf, NamesTheRecordWhoseIdTheDirectoryHoldsAsAWord) {
  // Some IDs contain others, and one is empty, which must never be chosen. In
  // "libpod-abc-def.scope" both "abc" and "abc-def" stand as words, and the longer wins.
  const std::vector<std::string> ids = {"c1", "c12", "abc", "abc-def", ""};
  struct Row {
    const char* dir;
    const char* want;
  };
  const Row rows[] = {
      {"/sys/fs/cgroup/cpuset/docker/c1", "c1"},
      {"/sys/fs/cgroup/system.slice/docker-c12.scope", "c12"},
      {"/sys/fs/cgroup/kubepods.slice/x/cri-containerd-abc.scope/", "abc"},
      {"/sys/fs/cgroup/machine.slice/libpod-abc-def.scope", "abc-def"},
      {"/sys/fs/cgroup/docker/c123", ""},
      {"/sys/fs/cgroup/c1/other", ""},  // a parent named after a record is not its container
      {"/sys/fs/cgroup/docker/xc1", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir);
    EXPECT_EQ(OwnerOf(row.dir, ids), row.want);
  }
}

}  // namespace
}  // namespace tarvi
