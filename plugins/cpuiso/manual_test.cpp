/*
 * Checks the manual marks file from both ends: the texts ParseManual takes or refuses, and the
 * marks a ManualMarks object leaves for the next one on the same path.
 */
#include "plugins/cpuiso/manual.h"

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::plugins::cpuiso {
namespace {

TEST(ManualTest, ParseManual) {
  struct Row {
    std::string text;
    std::set<std::string> want;
    std::string err;
  };
  const Row rows[] = {
      {.text = "[]"},
      {.text = R"(["test","a b"])", .want = {"a b", "test"}},
      {.text = "{}", .err = "invalid manual file: not a JSON array"},
      {.text = "[", .err = "invalid manual file: not a JSON array"},
      {.text = "[1]", .err = "invalid manual file: an entry is not a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<std::set<std::string>> got = ParseManual(row.text);
    // An empty err means the text must parse; "[]" gives neither err nor want and so expects an
    // empty set.
    if (!row.err.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), row.err);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value(), row.want);
    EXPECT_EQ(ParseManual(EncodeManual(row.want)).Value(), row.want);
  }
}

// The marks survive a new object on the same file, as they survive a daemon restart.
TEST(ManualTest, MarksPersist) {
  testsupport::FixtureTree tree;
  tree.Dir("run/tarvicd");
  const std::string path = tree.Path("run/tarvicd/manual.json");
  {
    ManualMarks marks(path);
    // The directory exists but the file does not, which loads as no marks and no error.
    ASSERT_FALSE(marks.Load());
    EXPECT_TRUE(marks.Ids().empty());
    ASSERT_FALSE(marks.Add("test"));
    ASSERT_FALSE(marks.Add("b"));
    ASSERT_FALSE(marks.Remove("b"));
    // Removing an ID that was never marked succeeds.
    ASSERT_FALSE(marks.Remove("never"));
    EXPECT_EQ(tree.Read("run/tarvicd/manual.json"), R"(["test"])");
  }
  ManualMarks again(path);
  ASSERT_FALSE(again.Load());
  EXPECT_TRUE(again.Has("test"));
  EXPECT_FALSE(again.Has("b"));

  // This object still holds "test" from the load above, so the empty set below shows that a failed
  // load drops the old marks too.
  tree.File("run/tarvicd/manual.json", "{");
  EXPECT_EQ(again.Load().Message(), "invalid manual file: not a JSON array");
  EXPECT_TRUE(again.Ids().empty());
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
