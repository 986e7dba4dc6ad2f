/*
 * Checks the mask functions at word boundaries and on overlapping sets, and parseTaskFlags on good
 * and malformed stat lines. The set results are compared through ListOf, so those checks also
 * depend on its ascending order.
 */
#include "cpus/cpu_set.h"

#include <gtest/gtest.h>

#include "cpus/task_flags.h"
#include "testsupport/fake_procs.h"

namespace tarvi::cpus {
namespace {

using Cpus = std::vector<uint32_t>;

TEST(MaskTest, WordEdges) {
  // 0 and 63 are the ends of word 0, 64 starts word 1 and 1023 ends word 15; the last two numbers
  // lie outside, so four of six remain.
  cpuSet m = MaskFromList({0, 63, 64, 1023, 1024, 4294967295u});
  EXPECT_EQ(m.words[0], (uint64_t{1} << 63) | 1);
  EXPECT_EQ(m.words[1], 1u);
  EXPECT_EQ(m.words[15], uint64_t{1} << 63);
  EXPECT_EQ(cpuCount(m), 4);  // numbers beyond the mask are left out
  EXPECT_EQ(ListOf(m), (Cpus{0, 63, 64, 1023}));
  // Order and repeats leave no trace in a mask, since setting a bit twice changes nothing.
  EXPECT_TRUE(cpuEqual(m, MaskFromList({1023, 64, 63, 0, 0})));
  EXPECT_FALSE(cpuEqual(m, MaskFromList({0, 63, 64})));
  EXPECT_TRUE(cpuSet{}.Empty());
  EXPECT_FALSE(m.Empty());
}

TEST(MaskTest, SetArithmetic) {
  const cpuSet a = cpuSet::Of({1, 63, 64, 1023});
  const cpuSet b = cpuSet::Of({63, 64, 100});
  EXPECT_EQ(ListOf(Intersect(a, b)), (Cpus{63, 64}));
  EXPECT_EQ(ListOf(Without(a, b)), (Cpus{1, 1023}));
  EXPECT_EQ(ListOf(Union(a, b)), (Cpus{1, 63, 64, 100, 1023}));
  EXPECT_TRUE(Straddles(a, b));
  EXPECT_FALSE(Straddles(cpuSet::Of({63, 64}), b));  // inside only
  EXPECT_FALSE(Straddles(cpuSet::Of({0, 2}), b));    // outside only
}

TEST(ParseTaskFlagsTest, Table) {
  using testsupport::StatLine;
  struct Row {
    const char* name;
    std::string line;
    std::optional<uint64_t> want;
  };
  // The parentheses row tells the last ")" from the first: counting fields after the first would
  // give 9 as the flags. An empty want means no value, which differs from flags of 0.
  const Row rows[] = {
      {.name = "plain", .line = StatLine(7, "sleep", 4194560), .want = 4194560},
      {.name = "blanks in name", .line = StatLine(7, "my proc 1 2 3 4 5 6", 64), .want = 64},
      {.name = "parentheses in name", .line = StatLine(7, "a) S 1 1 1 0 -1 9 (b", 0x04208040),
       .want = 0x04208040},
      {.name = "kernel thread flag", .line = StatLine(2, "kthreadd", 0x04208040),
       .want = 0x04208040},
      {.name = "no closing parenthesis", .line = "7 (sleep S 1 7 7 0 -1 64", .want = {}},
      {.name = "too short", .line = "7 (sleep) S 1 7 7 0 -1\n", .want = {}},
      {.name = "flags not a number", .line = "7 (sleep) S 1 7 7 0 -1 x64 0\n", .want = {}},
      {.name = "negative flags", .line = "7 (sleep) S 1 7 7 0 -1 -64 0\n", .want = {}},
      {.name = "empty", .line = "", .want = {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseTaskFlags(row.line), row.want);
  }
}

}  // namespace
}  // namespace tarvi::cpus
