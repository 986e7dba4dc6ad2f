#include "utils/flagset.h"
#include <gtest/gtest.h>
TEST(FlagSetTest, Placeholder) { tarvi::flags::FlagSet f; f.String({"state"}, ""); EXPECT_FALSE(f.Parse({"-state=x"})); EXPECT_EQ(f.Get("state"), "x"); }
