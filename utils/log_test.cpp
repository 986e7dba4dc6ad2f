#include "utils/log.h"

#include <gtest/gtest.h>

namespace tarvi::log {
namespace {

TEST(LogTest, ParseLevelIgnoresCase) {
  EXPECT_EQ(ParseLevel("DEBUG"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warning);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
}

}  // namespace
}  // namespace tarvi::log
