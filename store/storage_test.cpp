#include "store/storage.h"
#include <gtest/gtest.h>
TEST(StorageTest, Placeholder) { SUCCEED(); }
