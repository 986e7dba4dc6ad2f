/*
 * Checks the text helpers by comparing their output with exact expected strings. The larger tests
 * keep their cases in a table and run each row through one function; a scoped trace adds the row's
 * text or name to a failure message, and the checks are non-fatal, so the remaining rows still
 * run. Rows share no state, so a case can be added or moved freely.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvi {
namespace {

TEST(TextTest, GoQuoteEscapesLikeGo) {
  struct Row {
    std::string in, want;
  };
  // The wanted texts are escaped twice: "\\n" stands for a backslash and an n in the output, while
  // "\xc3\xa9" stands for two raw bytes. A hex escape takes in all hex digits that follow, so the
  // no-break space row splits its literal before the b; joined, \xa0b would be read as one escape.
  const Row rows[] = {
      {"udp", "\"udp\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"a\xc2\xa0" "b", "\"a\\u00a0b\""},              // no-break space
      {"\xe3\x80\x80", "\"\\u3000\""},              // ideographic space
      {"\xe2\x80\x8b", "\"\\u200b\""},              // zero-width space
      {"\xef\xbb\xbf", "\"\\ufeff\""},              // byte order mark
      {"\xee\x80\x80", "\"\\ue000\""},              // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},     // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"", "\"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(GoQuote(row.in), row.want);
  }
}

TEST(TextTest, ToValidUTF8ReplacesEachBadByte) {
  EXPECT_EQ(ToValidUTF8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  // A cut sequence and a surrogate: one replacement per byte.
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  // Each of the three bytes becomes U+FFFD, itself three bytes long, hence 3 * 3 = 9; one
  // replacement for the whole sequence would give 3.
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80").size(), 9u);
}

TEST(TextTest, TrimSpaceDropsOuterBlanksOnly) {
  struct Row {
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {" \t8 2\r\n", "8 2"}, {"\n\n", ""}, {"", ""}, {"\v0-3\f", "0-3"}, {"a", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(TrimSpace(row.text), row.want);
  }
}

TEST(TextTest, FormatListWritesBracketsAndBlanks) {
  // The vector type is spelled out to select the overload; a bare {} would fit both.
  EXPECT_EQ(FormatList(std::vector<uint32_t>{2, 3}), "[2 3]");
  EXPECT_EQ(FormatList(std::vector<uint32_t>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"cpuiso", "nodeinfo"}), "[cpuiso nodeinfo]");
}

TEST(TextTest, EncodeJSONMatchesTheGoEncoder) {
  using nlohmann::json;
  struct Row {
    const char* name;
    json in;
    std::string want;
  };
  // A braced list made only of pairs that start with a string becomes a JSON object, so arrays are
  // built with json::array. The number rows pin both switches to exponent form: 0.000001 is plain
  // and 1e-7 is not, 1e20 is plain and 1e21 is not. 12345678901234567890.0 needs 17 digits to
  // round-trip, and three zeros fill its 20 places. Doubles are 2 apart above 2^53, so the literal
  // 9007199254740993.0 already holds 9007199254740992.
  const Row rows[] = {
      {.name = "members in byte order",
       .in = json{{"b", 1}, {"a", json::array({true, nullptr})}, {"B", "x"}},
       .want = "{\"B\":\"x\",\"a\":[true,null],\"b\":1}"},
      {.name = "html characters", .in = "<a&b>", .want = "\"\\u003ca\\u0026b\\u003e\""},
      {.name = "line and paragraph separators",
       .in = "\xe2\x80\xa8\xe2\x80\xa9",
       .want = "\"\\u2028\\u2029\""},
      {.name = "invalid utf-8",
       .in = "a\xff"
             "b",
       .want = "\"a\\ufffdb\""},
      {.name = "control characters", .in = "\x01\n\"\\", .want = "\"\\u0001\\n\\\"\\\\\""},
      {.name = "unicode kept", .in = "caf\xc3\xa9", .want = "\"caf\xc3\xa9\""},
      {.name = "whole double", .in = 3.0, .want = "3"},
      {.name = "fraction", .in = 0.1, .want = "0.1"},
      {.name = "negative", .in = -2.5, .want = "-2.5"},
      {.name = "large", .in = 1e20, .want = "100000000000000000000"},
      {.name = "exponent from 1e21", .in = 1e21, .want = "1e+21"},
      {.name = "tiny", .in = 1e-7, .want = "1e-7"},
      {.name = "tiny with a fraction", .in = 1.5e-7, .want = "1.5e-7"},
      {.name = "tiny, two exponent digits", .in = 2.5e-10, .want = "2.5e-10"},
      {.name = "huge", .in = 1.2345e300, .want = "1.2345e+300"},
      {.name = "beyond exact integers: shortest digits, then zeros",
       .in = 12345678901234567890.0,
       .want = "12345678901234567000"},
      {.name = "2^53 + 1 reads as 2^53", .in = 9007199254740993.0, .want = "9007199254740992"},
      {.name = "negative zero", .in = -0.0, .want = "-0"},
      {.name = "zero", .in = 0.0, .want = "0"},
      {.name = "digits on both sides", .in = 123.456, .want = "123.456"},
      {.name = "leading zeros after the point", .in = -0.00123, .want = "-0.00123"},
      {.name = "small but plain", .in = 0.000001, .want = "0.000001"},
      {.name = "integers",
       .in = json::array({0, -7, 18446744073709551615ull}),
       .want = "[0,-7,18446744073709551615]"},
      {.name = "empty containers",
       .in = json{{"o", json::object()}, {"a", json::array()}},
       .want = "{\"a\":[],\"o\":{}}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeJSON(row.in), row.want);
  }
}

}  // namespace
}  // namespace tarvi
