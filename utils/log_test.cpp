/*
 * Checks the text the logger produces: timestamps, value quoting, field order, level names and the
 * level filter. Most tests call the formatting functions directly with fixed times, and the last
 * one logs through the public functions and searches the captured text. Timestamps are local, so
 * tests that compare them hold a zone object, which changes TZ for the whole process and puts it
 * back on destruction.
 */
#include "utils/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "testsupport/log_capture.h"

namespace tarvi::log {
namespace {

// Sets TZ for the life of the object.
class zone {
 public:
  explicit zone(const char* tz) {
    // The old value is copied into saved before setenv, which may invalidate the pointer from
    // getenv. tzset then makes the C library pick up the new zone.
    const char* old = getenv("TZ");
    had = old != nullptr;
    if (had) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~zone() {
    if (had) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which mean different things to the C library.
  bool had = false;
  std::string saved;
};

std::chrono::system_clock::time_point at(int64_t secs, int64_t nanos) {
  // The explicit cast is needed where the system clock ticks more coarsely than a nanosecond,
  // since that conversion is not implicit.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(LogTest, FormatTimeTrimsTheFractionAndNamesTheZone) {
  const int64_t t = 1700000000;  // 2023-11-14T22:13:20Z
  struct Row {
    const char* name;
    const char* tz;
    int64_t nanos;
    bool withNanos;
    const char* want;
  };
  // POSIX zone strings count westwards, so "IST-5:30" lies east of UTC: 22:13:20 plus 5:30 is
  // 03:43:20 on the next day. "EST5" is five hours behind, giving 17:13:20.
  const Row rows[] = {
      {.name = "utc whole second",
       .tz = "UTC0",
       .nanos = 0,
       .withNanos = true,
       .want = "2023-11-14T22:13:20Z"},
      {.name = "trailing zeros dropped",
       .tz = "UTC0",
       .nanos = 123456780,
       .withNanos = true,
       .want = "2023-11-14T22:13:20.12345678Z"},
      {.name = "nine digits",
       .tz = "UTC0",
       .nanos = 5,
       .withNanos = true,
       .want = "2023-11-14T22:13:20.000000005Z"},
      {.name = "seconds only before set-up",
       .tz = "UTC0",
       .nanos = 5,
       .withNanos = false,
       .want = "2023-11-14T22:13:20Z"},
      {.name = "east of utc",
       .tz = "IST-5:30",
       .nanos = 500000000,
       .withNanos = true,
       .want = "2023-11-15T03:43:20.5+05:30"},
      {.name = "west of utc",
       .tz = "EST5",
       .nanos = 0,
       .withNanos = true,
       .want = "2023-11-14T17:13:20-05:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one pass of the loop, so the former zone is back before the next row.
    zone z(row.tz);
    EXPECT_EQ(FormatTime(at(t, row.nanos), row.withNanos), row.want);
  }
}

TEST(LogTest, ValuesAreQuotedUnlessMadeOfSafeCharacters) {
  struct Row {
    std::string in, want;
  };
  // An empty value stays bare, as it has no unsafe character to trigger quoting. The accented
  // letter causes quotes, but its two bytes are kept and not escaped.
  const Row rows[] = {
      {"plain", "plain"},
      {"a+b-c.d/e@f^g_h09", "a+b-c.d/e@f^g_h09"},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"a:b", "\"a:b\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"quote\"d", "\"quote\\\"d\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(FormatValue(row.in), row.want);
  }
}

TEST(LogTest, RecordIsTimeLevelMsgThenFieldsByName) {
  zone z("UTC0");
  // Names sort by byte value, so the upper-case ID comes before a and b. The time is quoted for
  // its colons, a=1 is not.
  Record r{at(1700000000, 250000000),
           Level::Warning,
           "disk almost full",
           {{"b", "2"}, {"ID", "ab cd"}, {"a", "1"}}};
  EXPECT_EQ(FormatText(r, true),
            "time=\"2023-11-14T22:13:20.25Z\" level=warning msg=\"disk almost full\" "
            "ID=\"ab cd\" a=1 b=2");
}

TEST(LogTest, ParseLevelIgnoresCase) {
  struct Row {
    const char* in;
    std::optional<Level> want;
  };
  // "info " is refused because the whole text must match, trailing blank included.
  const Row rows[] = {
      {"DEBUG", Level::Debug},   {"warn", Level::Warning}, {"Warning", Level::Warning},
      {"fatal", Level::Fatal},   {"panic", Level::Panic},  {"trace", Level::Trace},
      {"verbose", std::nullopt}, {"", std::nullopt},       {"info ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ParseLevel(row.in), row.want);
  }
}

TEST(LogTest, RecordsBelowTheLevelAreDropped) {
  testsupport::LogCapture logs(Level::Warning);
  Infof("hidden %d", 1);
  Debugf("hidden");
  Warnf("shown %s", "now");
  WithFields({{"ID", "12345678"}}).Errorf("with id");
  std::string text = logs.Text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // The pattern starts at level=, which leaves out the changing time, and its line break shows
  // that nothing follows the message.
  EXPECT_NE(text.find("level=warning msg=\"shown now\"\n"), std::string::npos);
  EXPECT_NE(text.find("level=error msg=\"with id\" ID=12345678\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvi::log
