/*
 * Checks the mask memory's text form, its refusals, its lookup on disk and the count of waiting
 * tasks. The tests share one state from sample(), and byTid undoes the regrouping that a trip
 * through the text causes, so whole states can be compared with ==.
 */
#include "inspect/own_masks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testsupport/fixture_tree.h"

namespace tarvi::inspect {
namespace {

using cpus::cpuSet;

// Tasks 10 and 11 agree in masks and flags and so share a group, while 12 stands alone. Keep the
// tasks in ascending tid order: the tests compare this state with byTid's result.
OwnMasksState sample() {
  OwnMasksState s;
  s.cpus[1] = {.since = 4242, .settled = true};
  s.cpus[1023] = {.since = 5000, .settled = false};
  s.tasks = {
      {.tid = 10, .start = 7, .before = cpuSet::Of({0, 1, 2, 3}), .ours = cpuSet::Of({0, 2, 3})},
      {.tid = 11, .start = 8, .before = cpuSet::Of({0, 1, 2, 3}), .ours = cpuSet::Of({0, 2, 3})},
      {.tid = 12, .start = 9, .before = cpuSet::Of({1, 64}), .ours = cpuSet::Of({64}),
       .chosen = true, .own = true},
  };
  s.chose[40] = 4300;
  return s;
}

// The tasks in the order sample() lists them; the file groups them by their masks.
OwnMasksState byTid(OwnMasksState s) {
  // The vector's == depends on order. Sorting by tid alone is enough because the sample's tids are
  // distinct.
  std::sort(s.tasks.begin(), s.tasks.end(),
            [](const OwnMask& a, const OwnMask& b) { return a.tid < b.tid; });
  return s;
}

TEST(OwnMasksFileTest, RoundTripGroupsTasksByTheirMasks) {
  const OwnMasksState s = sample();
  const std::string text = EncodeOwnMasks(s);
  // Task 12 is listed last in sample() but its group is written first, as groups come out in the
  // order of their mask words.
  EXPECT_EQ(text,
            R"({"cpus":[[1,4242,1],[1023,5000,0]],"tasks":[)"
            R"({"before":"1,64","ours":"64","chosen":1,"own":1,"ids":[12,9]},)"
            R"({"before":"0-3","ours":"0,2-3","chosen":0,"own":0,"ids":[10,7,11,8]}],)"
            R"("chose":[40,4300]})");
  Result<OwnMasksState> back = ParseOwnMasks(text);
  ASSERT_TRUE(back.Ok()) << back.Err().Message();
  EXPECT_EQ(byTid(back.Value()), s);
  // Empty arrays must come out without a stray comma.
  EXPECT_EQ(EncodeOwnMasks({}), R"({"cpus":[],"tasks":[],"chose":[]})");
}

TEST(OwnMasksFileTest, RefusesWhatItDoesNotWrite) {
  // The rows cover broken text, missing members, wrong lengths and values out of range. CPU 1024
  // is one past the highest that sample() uses, and -1 fails because it is not an unsigned number.
  const char* bad[] = {
      "",
      "[]",
      R"({"cpus":[],"tasks":[]})",
      R"({"cpus":[[1,2]],"tasks":[],"chose":[]})",
      R"({"cpus":[[1024,2,1]],"tasks":[],"chose":[]})",
      R"({"cpus":[[1,2,3]],"tasks":[],"chose":[]})",
      R"({"cpus":[],"chose":[],"tasks":[{"before":"0-x","ours":"0","chosen":0,"own":0,"ids":[]}]})",
      R"({"cpus":[],"chose":[],"tasks":[{"before":"0","ours":"0","chosen":0,"own":0,"ids":[1]}]})",
      R"({"cpus":[],"chose":[],"tasks":[{"before":"0","ours":"","chosen":0,"own":0,"ids":[0,9]}]})",
      R"({"cpus":[],"chose":[],"tasks":[{"before":"0","ours":"0","chosen":0,"ids":[1,1]}]})",
      R"({"cpus":[],"chose":[],"tasks":[{"before":"0","ours":"0","chosen":0,"own":2,"ids":[]}]})",
      R"({"cpus":[],"tasks":[],"chose":[-1,2]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<OwnMasksState> s = ParseOwnMasks(text);
    ASSERT_FALSE(s.Ok());
    // rfind from position 0 can match only at the start, so this is a prefix test; the reason
    // after the prefix is not checked.
    EXPECT_EQ(s.Err().Message().rfind("invalid mask memory: ", 0), 0u);
  }
}

TEST(OwnMasksFileTest, ReadsTheRunDirectory) {
  testsupport::FixtureTree tree;
  // This has to run before the file is created: a missing file is a success with no value, not an
  // error.
  Result<std::optional<OwnMasksState>> none = ReadOwnMasks(tree.GetRoots());
  ASSERT_TRUE(none.Ok());
  EXPECT_FALSE(none.Value().has_value());
  tree.File("run/tarvicd/masks.json", EncodeOwnMasks(sample()));
  Result<std::optional<OwnMasksState>> got = ReadOwnMasks(tree.GetRoots());
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(byTid(*got.Value()), sample());
  tree.File("run/tarvicd/masks.json", "{");
  Result<std::optional<OwnMasksState>> broken = ReadOwnMasks(tree.GetRoots());
  ASSERT_FALSE(broken.Ok());
  // The message starts with the fixture's own path, so only its end is searched for.
  EXPECT_NE(broken.Err().Message().find("masks.json: invalid mask memory"), std::string::npos);
}

TEST(OwnMasksFileTest, WaitingTasks) {
  const OwnMasksState s = sample();
  struct Row {
    const char* name;
    cpuSet cpus;
    std::map<pid_t, cpuSet> current;
    uint64_t want;
  };
  // In the "chosen never waits" row, task 12 held CPU 64 before and is still on the daemon's mask,
  // so the chosen flag alone keeps it out. In "one changed since", task 10 now has {0} instead of
  // {0,2,3}, which leaves only task 11.
  const Row rows[] = {
      {.name = "both still on our mask", .cpus = cpuSet::Of({1}),
       .current = {{10, cpuSet::Of({0, 2, 3})}, {11, cpuSet::Of({0, 2, 3})}}, .want = 2},
      {.name = "one changed since", .cpus = cpuSet::Of({1}),
       .current = {{10, cpuSet::Of({0})}, {11, cpuSet::Of({0, 2, 3})}}, .want = 1},
      {.name = "one gone", .cpus = cpuSet::Of({1}), .current = {{11, cpuSet::Of({0, 2, 3})}},
       .want = 1},
      {.name = "chosen never waits", .cpus = cpuSet::Of({64}),
       .current = {{12, cpuSet::Of({64})}}, .want = 0},
      {.name = "other cpus", .cpus = cpuSet::Of({5}),
       .current = {{10, cpuSet::Of({0, 2, 3})}}, .want = 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WaitingTasks(s, row.cpus, row.current), row.want);
  }
}

}  // namespace
}  // namespace tarvi::inspect
