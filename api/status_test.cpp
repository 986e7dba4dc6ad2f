/*
 * Checks the name lookup at both ends of its range and just outside.
 */
#include "api/status.h"

#include <gtest/gtest.h>

namespace tarvi::api {
namespace {

TEST(StatusTest, StatusCodeNames) {
  EXPECT_STREQ(StatusCodeName(0), "OK");
  EXPECT_STREQ(StatusCodeName(4), "DeadlineExceeded");
  EXPECT_STREQ(StatusCodeName(16), "Unauthenticated");
  // First number past the 17 names.
  EXPECT_EQ(StatusCodeName(17), nullptr);
  EXPECT_EQ(StatusCodeName(-1), nullptr);
}

}  // namespace
}  // namespace tarvi::api
