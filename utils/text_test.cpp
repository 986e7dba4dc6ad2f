#include "utils/text.h"
#include <gtest/gtest.h>
TEST(TextTest, Placeholder) { EXPECT_EQ(tarvi::GoQuote("a\n"), "\"a\\n\""); }
