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
  auto got = cvtCPUStr("5,1-3,2,+4-4");
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Value(), (std::vector<uint32_t>{5, 1, 2, 3, 2, 4}));
  EXPECT_TRUE(isContainZeroCPU(cvtCPUStr("0-0").Value()));
  EXPECT_FALSE(isContainZeroCPU(got.Value()));
}

}  // namespace
}  // namespace tarvi::client
