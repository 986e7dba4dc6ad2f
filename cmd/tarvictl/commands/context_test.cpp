#include "cmd/tarvictl/commands/context.h"

#include <gtest/gtest.h>

namespace tarvi::tarvictl::commands {
namespace {

using namespace std::chrono;

TEST(AppContextTest, Deadline) {
  const system_clock::time_point now = system_clock::now();
  struct Row {
    nanoseconds timeout;
    seconds want;
  };
  const Row rows[] = {
      {seconds(5), seconds(5)},
      {seconds(0), seconds(60)},
      {seconds(-5), seconds(60)},
      {minutes(90), seconds(5400)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    client::Context ctx = AppContext(Globals{.timeout = row.timeout}, now);
    ASSERT_TRUE(ctx.deadline.has_value());
    EXPECT_EQ(*ctx.deadline - now, row.want);
  }
  EXPECT_FALSE(AppContext(Globals{.timeout = nanoseconds::max()}, now).deadline.has_value())
      << "a deadline past the clock's end means none";
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
