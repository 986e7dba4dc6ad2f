/*
 * Checks how the timeout option becomes a call deadline and a limit on connecting. Both tests read
 * the clock once and pass it in as now, so the expected differences are exact and nothing waits.
 * The second hands the context made by AppContext to DialLimit, with now moved forward to stand
 * for time already spent.
 */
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
  // nanoseconds::max() is about 292 years; where the system clock counts 64-bit nanoseconds from
  // 1970, adding that to today would overflow, so the deadline stays empty.
  EXPECT_FALSE(AppContext(Globals{.timeout = nanoseconds::max()}, now).deadline.has_value())
      << "a deadline past the clock's end means none";
}

TEST(DialLimitTest, TimeoutGivenBoundsConnecting) {
  const system_clock::time_point now = system_clock::now();
  const milliseconds limit = client::kDialLimit;
  struct Row {
    const char* name;
    Globals globals;
    milliseconds elapsed;  // since the context was made
    milliseconds want;
  };
  const Row rows[] = {
      {.name = "not given: the default bounds only the call",
       .globals = {.timeout = seconds(60)},
       .want = limit},
      {.name = "given zero: the default",
       .globals = {.timeout = seconds(0), .timeoutGiven = true},
       .want = limit},
      {.name = "given below zero: the default",
       .globals = {.timeout = seconds(-5), .timeoutGiven = true},
       .want = limit},
      {.name = "given", .globals = {.timeout = seconds(1), .timeoutGiven = true}, .want = 1s},
      {.name = "given, partly spent",
       .globals = {.timeout = seconds(1), .timeoutGiven = true},
       .elapsed = 400ms,
       .want = 600ms},
      {.name = "given, spent",
       .globals = {.timeout = seconds(1), .timeoutGiven = true},
       .elapsed = 1500ms,
       .want = 0ms},
      {.name = "given past the library's limit",
       .globals = {.timeout = minutes(5), .timeoutGiven = true},
       .want = limit},
      {.name = "given past the clock's end",
       .globals = {.timeout = nanoseconds::max(), .timeoutGiven = true},
       .want = limit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client::Context ctx = AppContext(row.globals, now);
    // With 1s given and 400ms elapsed the deadline lies 600ms ahead, less than limit, so 600ms
    // comes back. At 1500ms it has passed, and the result is zero rather than -500ms. Rows without
    // elapsed use zero.
    EXPECT_EQ(DialLimit(row.globals, ctx, limit, now + row.elapsed), row.want);
  }
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
