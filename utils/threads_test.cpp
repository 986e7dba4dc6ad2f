#include "utils/threads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarvi {
namespace {

TEST(ThreadsTest, RunBothReturnsOnceBothHaveEnded) {
  std::atomic<bool> a{false};
  bool b = false;
  RunBoth([&] { a = true; }, [&] { b = true; });
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(ThreadsTest, StartOrRunInlineRunsOnAnotherThread) {
  std::thread::id ran;
  {
    std::jthread t = StartOrRunInline([&] { ran = std::this_thread::get_id(); });
  }
  EXPECT_NE(ran, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarvi
