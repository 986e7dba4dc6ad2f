/*
 * Runs list and mask texts through the parsers from one table, then feeds each accepted set
 * through its formatter and back. A few exact strings at the end pin down the output format.
 */
#include "irq/cpu_text.h"

#include <gtest/gtest.h>

namespace tarvi::irq {
namespace {

TEST(CpuTextTest, ListsAndMasks) {
  struct Row {
    const char* name;
    const char* list;  // nullptr: no list row
    const char* mask;  // nullptr: no mask row
    Cpus want;
    // Applies to both texts of a row, so a failing row that gives both expects both to be refused.
    bool wantErr = false;
  };
  // In "word edge" the groups from the left hold CPU 64, then 63 and 32, then 31.
  const Row rows[] = {
      {.name = "empty", .list = "\n", .want = {}},
      {.name = "range and single", .list = "0-3,8\n", .mask = "00000000,0000010f", .want = {0, 1, 2, 3, 8}},
      {.name = "word edge", .list = "31-32,63-64", .mask = "1,80000001,80000000", .want = {31, 32, 63, 64}},
      {.name = "one cpu", .list = "1", .mask = "2", .want = {1}},
      {.name = "reversed range", .list = "3-1", .wantErr = true},
      {.name = "not a number", .list = "a", .mask = "0x3", .wantErr = true},
      {.name = "beyond the highest cpu", .list = "65536", .wantErr = true},
      {.name = "empty mask", .mask = "", .wantErr = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.list != nullptr) {
      Result<Cpus> got = ParseCpuList(row.list);
      ASSERT_EQ(got.Ok(), !row.wantErr) << got.Err().Message();
      if (got.Ok()) {
        EXPECT_EQ(got.Value(), row.want);
        EXPECT_EQ(ParseCpuList(FormatCpuList(got.Value())).Value(), row.want);
      }
    }
    if (row.mask != nullptr) {
      Result<Cpus> got = ParseCpuMask(row.mask);
      ASSERT_EQ(got.Ok(), !row.wantErr) << got.Err().Message();
      if (got.Ok()) {
        EXPECT_EQ(got.Value(), row.want);
        // Sets are compared, not texts, because "00000000,0000010f" is printed back as "10f".
        EXPECT_EQ(ParseCpuMask(FormatCpuMask(got.Value())).Value(), row.want);
      }
    }
  }
  EXPECT_EQ(FormatCpuList({0, 2, 3, 4, 7}), "0,2-4,7");
  EXPECT_EQ(FormatCpuMask({0, 1, 32}), "1,00000003");
  EXPECT_EQ(FormatCpuMask({}), "0");
  EXPECT_EQ(ParseCpuList("x").Err().Message(), "invalid cpu list: x");
}

}  // namespace
}  // namespace tarvi::irq
