/*
 * Holds the intent file's text format to one spelling, and checks that the log keeps the file in
 * step with what is pending. The first test feeds a table of texts to ParseIntents and encodes the
 * accepted ones again. The second drives Begin, End and Adopt against a file in a fixture tree,
 * with a new log object on the same path standing for each later run of the daemon.
 */
#include "plugins/cpuiso/intent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/fixture_tree.h"

namespace tarvi::plugins::cpuiso {
namespace {

using testsupport::FixtureTree;

TEST(IntentTest, ParseIntents) {
  struct Row {
    const char* name;
    const char* text;
    std::string want;  // the text encoded again; "" with wantErr
    const char* wantErr = nullptr;
  };
  // The two large numbers sit on either side of the uint32_t limit: 4294967295 is kept, while
  // 4294967296 must be refused, since cut to 32 bits it would become CPU 0.
  const Row rows[] = {
      {.name = "none", .text = "[]", .want = "[]"},
      {.name = "both kinds, order kept",
       .text = R"([{"Op":"destroy","UserID":"b","CPUList":[3,1]},)"
               R"({"CPUList":[],"UserID":"a\"","Op":"create"}])",
       .want = R"([{"Op":"destroy","UserID":"b","CPUList":[3,1]},)"
               R"({"Op":"create","UserID":"a\"","CPUList":[]}])"},
      {.name = "highest CPU number",
       .text = R"([{"Op":"create","UserID":"a","CPUList":[4294967295]}])",
       .want = R"([{"Op":"create","UserID":"a","CPUList":[4294967295]}])"},
      {.name = "torn", .text = R"([{"Op":"create","Use)", .wantErr = "not JSON"},
      {.name = "empty", .text = "", .wantErr = "not JSON"},
      {.name = "object", .text = "{}", .wantErr = "not an array"},
      {.name = "unknown op",
       .text = R"([{"Op":"move","UserID":"a","CPUList":[1]}])",
       .wantErr = "unknown Op"},
      {.name = "fourth member",
       .text = R"([{"Op":"create","UserID":"a","CPUList":[1],"x":1}])",
       .wantErr = "an entry is not an object of 3 members"},
      {.name = "numeric id",
       .text = R"([{"Op":"create","UserID":1,"CPUList":[1]}])",
       .wantErr = "an entry lacks Op, UserID or CPUList"},
      {.name = "negative CPU",
       .text = R"([{"Op":"create","UserID":"a","CPUList":[-1]}])",
       .wantErr = "a CPU is not a CPU number"},
      {.name = "CPU beyond 32 bits",
       .text = R"([{"Op":"create","UserID":"a","CPUList":[4294967296]}])",
       .wantErr = "a CPU is not a CPU number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::vector<Intent>> got = ParseIntents(row.text);
    if (row.wantErr) {
      ASSERT_FALSE(got.Ok());
      // The whole message is compared, prefix included, so rewording an error in the parser means
      // changing its row too.
      EXPECT_EQ(got.Err().Message(), std::string("invalid intent file: ") + row.wantErr);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    // Members may be read in any order but are written in one: the second row's CPUList, UserID,
    // Op comes back as Op, UserID, CPUList. The CPUs keep their order, so [3,1] is not sorted.
    EXPECT_EQ(EncodeIntents(got.Value()), row.want);
  }
}

// The file holds exactly the intents under way, and is gone when none is; intents a killed run
// left stay on disk until this run ends them.
TEST(IntentTest, FileFollowsThePendingIntents) {
  FixtureTree tree;
  tree.Dir("run");
  const std::string path = tree.Path("run/intent.json");
  {
    IntentLog log(path);
    IntentLog::Begun a = log.Begin({.kind = IntentKind::Create, .UserID = "a", .CPUList = {2}});
    // Never ended in this block. Destroying the log does not end its intents, so b is what the
    // file still holds for the next object.
    IntentLog::Begun b = log.Begin({.kind = IntentKind::Destroy, .UserID = "b", .CPUList = {3}});
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_EQ(tree.Read("run/intent.json"),
              R"([{"Op":"create","UserID":"a","CPUList":[2]},)"
              R"({"Op":"destroy","UserID":"b","CPUList":[3]}])");
    ASSERT_FALSE(log.End(a.token));
    EXPECT_EQ(tree.Read("run/intent.json"), R"([{"Op":"destroy","UserID":"b","CPUList":[3]}])");
  }  // killed with b under way

  IntentLog next(path);
  Result<std::vector<std::pair<uint64_t, Intent>>> left = next.Adopt();
  ASSERT_TRUE(left.Ok()) << left.Err().Message();
  ASSERT_EQ(left.Value().size(), 1u);
  EXPECT_EQ(left.Value()[0].second.UserID, "b");
  IntentLog::Begun c = next.Begin({.kind = IntentKind::Create, .UserID = "c", .CPUList = {4}});
  ASSERT_FALSE(c.err);
  ASSERT_FALSE(next.End(c.token));
  // Each change rewrites the whole file from the pending intents. That b outlasts the begin and
  // end of c shows Adopt made it pending in this log and did not merely read it.
  EXPECT_EQ(tree.Read("run/intent.json"), R"([{"Op":"destroy","UserID":"b","CPUList":[3]}])");
  // The token has to be the one Adopt answered: the file's text carries none, so b's token from
  // the first log means nothing here.
  ASSERT_FALSE(next.End(left.Value()[0].first));
  EXPECT_FALSE(std::filesystem::exists(path));
  Result<std::vector<std::pair<uint64_t, Intent>>> none = IntentLog(path).Adopt();
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none.Value().empty());

  tree.File("run/intent.json", "[");
  Result<std::vector<std::pair<uint64_t, Intent>>> bad = IntentLog(path).Adopt();
  ASSERT_FALSE(bad.Ok());
  // Adopt puts the path in front of the message ParseIntents gives.
  EXPECT_EQ(bad.Err().Message(), path + ": invalid intent file: not JSON");
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
