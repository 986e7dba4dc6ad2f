/*
 * Tests the list and mask texts from one table, where a row gives either or both forms of the same
 * CPUs. Each accepted text is also formatted and parsed again, which must return the same set.
 * Separate checks cover exact output, error messages, and the order and early stop of ScanList.
 */
#include "cpus/cpu_list.h"

#include <gtest/gtest.h>

namespace tarvi::cpus {
namespace {

using Cpus = std::vector<uint32_t>;

// `n` groups of zeros, each after a comma, as a mask text continues toward its lowest CPUs.
std::string zeroGroups(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += ",00000000";
  return out;
}

TEST(CpuTextTest, ListsAndMasks) {
  // 32 groups hold CPUs 0 to 1023; a kernel with more possible CPUs writes more groups.
  const std::string highest = "80000000" + zeroGroups(31);
  // 34 groups in all, more than the mask holds, but the extra ones are zero and so must be
  // accepted.
  const std::string zerosBeyond = "00000000" + zeroGroups(32) + ",00000003";
  // The 1 is followed by 32 groups of 32 bits, so it stands for CPU 1024, one past the highest.
  const std::string beyond = "1" + zeroGroups(32);
  struct Row {
    const char* name;
    const char* list;  // nullptr: no list row
    const char* mask;  // nullptr: no mask row
    Cpus want;
    // Applies to both texts of a row, so a row that gives two must have both accepted or both
    // refused.
    bool wantErr = false;
  };
  const Row rows[] = {
      {.name = "empty", .list = "\n", .want = {}},
      {.name = "range and single", .list = "0-3,8\n", .mask = "00000000,0000010f", .want = {0, 1, 2, 3, 8}},
      {.name = "word edge", .list = "31-32,63-64", .mask = "1,80000001,80000000", .want = {31, 32, 63, 64}},
      {.name = "one cpu", .list = "1", .mask = "2", .want = {1}},
      {.name = "highest cpu", .list = "1023", .mask = highest.c_str(), .want = {1023}},
      {.name = "zero groups beyond the mask", .mask = zerosBeyond.c_str(), .want = {0, 1}},
      {.name = "reversed range", .list = "3-1", .wantErr = true},
      {.name = "empty item", .list = "1,,2", .wantErr = true},
      {.name = "not a number", .list = "a", .mask = "0x3", .wantErr = true},
      {.name = "beyond the highest cpu", .list = "1024", .wantErr = true},
      {.name = "range beyond the highest cpu", .list = "0-4000000000", .wantErr = true},
      {.name = "mask beyond the highest cpu", .mask = beyond.c_str(), .wantErr = true},
      {.name = "empty mask", .mask = "", .wantErr = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.list != nullptr) {
      Result<cpuSet> got = ParseCpuList(row.list);
      ASSERT_EQ(got.Ok(), !row.wantErr) << got.Err().Message();
      if (got.Ok()) {
        EXPECT_EQ(ListOf(got.Value()), row.want);
        // Compares sets and not texts, because an accepted text need not be in the form the
        // formatter writes.
        EXPECT_EQ(ParseCpuList(FormatCpuList(got.Value())).Value(), got.Value());
      }
    }
    if (row.mask != nullptr) {
      Result<cpuSet> got = ParseCpuMask(row.mask);
      ASSERT_EQ(got.Ok(), !row.wantErr) << got.Err().Message();
      if (got.Ok()) {
        EXPECT_EQ(ListOf(got.Value()), row.want);
        EXPECT_EQ(ParseCpuMask(FormatCpuMask(got.Value())).Value(), got.Value());
      }
    }
  }
  EXPECT_EQ(FormatCpuList(cpuSet::Of({0, 2, 3, 4, 7})), "0,2-4,7");
  // 5000 is kept: the overload for number lists has no upper bound, unlike the one for sets.
  EXPECT_EQ(FormatCpuList(Cpus{7, 3, 2, 4, 3, 0, 5000}), "0,2-4,7,5000");
  EXPECT_EQ(FormatCpuList(Cpus{}), "");
  EXPECT_EQ(FormatCpuMask(cpuSet::Of({0, 1, 32})), "1,00000003");
  EXPECT_EQ(FormatCpuMask(cpuSet{}), "0");
  EXPECT_EQ(ParseCpuList("x").Err().Message(), "invalid cpu list: x");
  EXPECT_EQ(ParseCpuMask("g").Err().Message(), "invalid cpu mask: g");
}

TEST(CpuTextTest, ScanReadsItemsInTextOrder) {
  std::vector<std::pair<int64_t, int64_t>> got;
  auto collect = [&](int64_t lo, int64_t hi) {
    got.emplace_back(lo, hi);
    return true;
  };
  // "+4-4" splits at its first dash into "+4" and "4", so a sign on the lower part is allowed.
  EXPECT_TRUE(ScanList("5,1-3,+4-4", collect));
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{5, 5}, {1, 3}, {4, 4}}));
  // "" counts as one empty item. "-1" splits at its own sign and leaves an empty lower part,
  // "1-2-3" leaves "2-3" as the upper one, and the long number is one more than the signed 64-bit
  // maximum. The last text is a digit outside ASCII.
  for (const char* bad : {"", "1,", "-1", "3-1", "1-2-3", "9223372036854775808", "٣"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ScanList(bad, collect));
  }
  int calls = 0;
  // The callback returns false on its second call, so the third item must not be visited.
  EXPECT_FALSE(ScanList("1,2,3", [&](int64_t, int64_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tarvi::cpus
