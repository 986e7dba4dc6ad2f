/*
 * Table-driven tests pin the nanosecond count ParseDuration returns for accepted texts and the
 * exact message for refused ones. Rows are parsed independently, so a new case is one more table
 * line. Together the tables straddle the largest int64 count: 9223372036854775807ns is accepted
 * and 9223372036854775808ns is refused.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarvi {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, Parses) {
  constexpr int64_t kS = 1000000000;
  struct Row {
    const char* text;
    int64_t want;
  };
  // The long mixed row adds 3600 + 120 + 3 = 3723 seconds, then 4000000 + 5000 + 6 = 4005006 ns.
  // The lowest int64 has a magnitude one above the highest, so a parser that range-checks before
  // applying the sign would refuse it.
  const Row rows[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"30s", 30 * kS},
      {"1m30s", 90 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"1.5h", 5400 * kS},
      {"1h2m3s4ms5us6ns", 3723 * kS + 4005006},
      {"1\xc2\xb5s", 1000},  // micro sign
      {"1\xce\xbcs", 1000},  // Greek mu
      {".5s", kS / 2},
      {"5.s", 5 * kS},
      {"0.000000001s", 1},
      {"0s", 0},
      {"100ms", 100000000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Result<nanoseconds> got = ParseDuration(row.text);
    // Stops here on an error, because Value() uses std::get and would throw.
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value().count(), row.want);
  }
}

TEST(DurationTest, Refuses) {
  struct Row {
    const char* text;
    const char* want;
  };
  // Messages quote the whole input even when only a later part is at fault, as with 1m5. 3000000h
  // is 1.08e19 ns, above the int64 limit of about 9.22e18.
  const Row rows[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1m5", R"(time: missing unit in duration "1m5")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"5s ", R"(time: unknown unit "s " in duration "5s ")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"5\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9999999999999999999999ns", R"(time: invalid duration "9999999999999999999999ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Result<nanoseconds> got = ParseDuration(row.text);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), row.want);
  }
}

}  // namespace
}  // namespace tarvi
