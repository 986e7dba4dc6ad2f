/*
 * Runs MkdirAll over a fixture tree, comparing the error text in full (empty means success) and
 * then looking at the directory on disk. The table runs first, since the mode check after it
 * relies on the first row.
 */
#include "cmd/tarvicd/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::tarvicd {
namespace {

using testsupport::FixtureTree;

TEST(MkdirAllTest, MakesMissingParentsAndNamesThePathAsGiven) {
  FixtureTree tree;
  struct Row {
    const char* name;
    std::string path;  // below the tree
    std::string wantErr;
  };
  tree.File("file", "");
  tree.Dir("dir");
  const Row rows[] = {
      {.name = "new with parents and a trailing slash", .path = "a/b/c/"},
      {.name = "existing directory", .path = "dir"},
      {.name = "existing directory, trailing slash", .path = "dir/"},
      {.name = "a file in the way", .path = "file", .wantErr = "mkdir <t>/file: not a directory"},
      // The slash makes the first look at the path fail, so mkdir itself reports.
      {.name = "a file in the way, trailing slash",
       .path = "file/",
       .wantErr = "mkdir <t>/file/: file exists"},
      {.name = "a file as a parent",
       .path = "file/x/",
       .wantErr = "mkdir <t>/file: not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error err = MkdirAll(tree.Path(row.path), 0750);
    std::string want = row.wantErr;
    // The tree's path is known only at run time, so a row writes <t> for it; an empty want has no
    // <t> and stays empty.
    if (size_t p = want.find("<t>"); p != std::string::npos) want.replace(p, 3, tree.Path());
    EXPECT_EQ(err.Message(), want);
    if (want.empty()) {
      struct stat st;
      ASSERT_EQ(::stat(tree.Path(row.path).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(tree.Path("a/b").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is put back at once. A umask of 077 would
  // leave 0700.
  EXPECT_EQ(st.st_mode & 07777, 0750 & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
}

}  // namespace
}  // namespace tarvi::tarvicd
