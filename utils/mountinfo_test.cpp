/*
 * Checks the mountinfo parser on a handwritten table, then the search for a cgroup2 mount on small
 * tables. The second test feeds its rows through ParseMountInfo as well, so a parsing fault can
 * fail both.
 */
#include "utils/mountinfo.h"

#include <gtest/gtest.h>

namespace tarvi {
namespace {

TEST(MountInfoTest, ParseMountInfo) {
  // Six lines give four entries: "bad line" is too short, and the last line stops at its separator
  // without a file system type. The doubled backslashes put the octal escapes \040 (a space) and
  // \134 (a backslash) into the text.
  const std::string text =
      "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
      "bad line\n"
      "31 22 0:28 / /sys/fs/cgroup rw shared:9 master:2 - tmpfs tmpfs rw,mode=755\n"
      "41 31 0:38 / /mnt/my\\040cgroup\\134x rw - cgroup2 cgroup2 rw,nsdelegate\n"
      "42 31 0:39 / /no/super rw - cgroup2\n"
      "43 31 0:40 / /no/type rw -\n";
  std::vector<MountEntry> got = ParseMountInfo(text);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].mountPoint, "/sys");
  EXPECT_EQ(got[1].fsType, "tmpfs");  // after two optional fields
  EXPECT_EQ(got[1].superOptions, (std::vector<std::string>{"rw", "mode=755"}));
  EXPECT_EQ(got[2].mountPoint, "/mnt/my cgroup\\x");
  // A line that ends after its type and source is kept, with an empty option list.
  EXPECT_EQ(got[3].superOptions, std::vector<std::string>{});
}

TEST(MountInfoTest, FirstCgroup2Mount) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {.name = "none", .text = "31 22 0:28 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
      {.name = "hybrid",
       .text = "34 31 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
               "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       .want = "/sys/fs/cgroup/unified"},
      {.name = "first of two",
       .text = "41 22 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
               "52 22 0:38 / /tmp/again rw - cgroup2 cgroup2 rw\n",
       .want = "/sys/fs/cgroup"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FirstCgroup2Mount(ParseMountInfo(row.text)), row.want);
  }
}

}  // namespace
}  // namespace tarvi
