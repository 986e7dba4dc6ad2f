#include "collection/collection.h"
#include <gtest/gtest.h>
TEST(CollectionTest, Placeholder) { tarvi::collection::Collection c; c.StopService(); }
