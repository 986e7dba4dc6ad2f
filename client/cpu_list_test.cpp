/*
 * Pins down what the two list readers accept: maxCPU takes signs and reversed ranges, and
 * cvtCPUStr keeps order and repeats up to its item limit. The tables run under SCOPED_TRACE, so a
 * failure shows which row caused it.
 */
#include "client/cpu_list.h"

#include <gtest/gtest.h>

namespace tarvi::client {
namespace {

TEST(CpuListTest, MaxReadsSingleItemsAndUpperParts) {
  struct Row {
    const char* text;
    int64_t want;
    bool wantErr;
  };
  // Rows that leave out wantErr expect success. "9-1" gives 1 because the upper part is not
  // compared with the lower, and the two long numbers are the largest int64_t and one more.
  const Row rows[] = {
      {"2-5,8", 8},       {"9-1", 1},
      {"a-3", 3},         {"-9", 9},
      {"3--5", 0},        {"-0", 0},
      {"+7", 7},          {"9223372036854775807", INT64_MAX},
      {"1-2-3", 0, true}, {"9223372036854775808", 0, true},
      {"1,", 0, true},    {"٣", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = maxCPU(row.text);
    ASSERT_EQ(!got.Ok(), row.wantErr);
    if (got.Ok()) {
      EXPECT_EQ(got.Value(), row.want);
    } else {
      EXPECT_EQ(got.Err().Message(), std::string("invalid format: ") + row.text);
    }
  }
}

TEST(CpuListTest, ExpansionKeepsOrderAndDuplicates) {
  // The last item has a signed lower part and equal ends, which yields one CPU; 2 comes once from
  // 1-3 and once by itself.
  auto got = cvtCPUStr("5,1-3,2,+4-4");
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Value(), (std::vector<uint32_t>{5, 1, 2, 3, 2, 4}));
  EXPECT_TRUE(isContainZeroCPU(cvtCPUStr("0-0").Value()));
  EXPECT_FALSE(isContainZeroCPU(got.Value()));
}

}  // namespace
}  // namespace tarvi::client

namespace tarvi::client {
namespace {

TEST(CpuListTest, ExpansionStopsAt1024Items) {
  std::string repeated = "1-512";
  // 512 CPUs from the range and 2500 single ones make 3012, so here the limit is met among single
  // items, not inside a range.
  for (int i = 0; i < 2500; i++) repeated += ",1";
  struct Row {
    const char* name;
    std::string text;
    size_t want;  // 0: refused
  };
  const Row rows[] = {
      {.name = "1024 in one range", .text = "1-1024", .want = 1024},
      {.name = "1025 in one range", .text = "1-1025"},
      {.name = "huge range", .text = "1-4000000000"},
      {.name = "duplicates count", .text = "1-512,1-512", .want = 1024},
      {.name = "duplicates beyond", .text = repeated},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = cvtCPUStr(row.text);
    if (row.want) {
      ASSERT_TRUE(got.Ok()) << got.Err().Message();
      EXPECT_EQ(got.Value().size(), row.want);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), "invalid format: CPU list of more than 1024 items");
    }
  }
}

}  // namespace
}  // namespace tarvi::client
