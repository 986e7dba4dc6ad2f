/*
 * Table tests for the task id and stat line parsers, run on made-up lines and not on the live proc
 * tree. The rows concentrate on command names that contain blanks or parentheses, on numbers at or
 * past their limits, and on lines that stop before the wanted field.
 */
#include "utils/task_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvi {
namespace {

// A stat line as the kernel writes it, with the given command name and flags word.
std::string statLine(pid_t pid, const std::string& comm, uint64_t flags) {
  // The flags are the seventh field after the name. Ten more follow, which makes 17, too few for
  // the start time in twentieth place; the ParseTaskStart table uses this as its short line.
  return std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " +
         std::to_string(pid) + " 0 -1 " + std::to_string(flags) + " 120 0 0 0 3 1 0 0 20 0\n";
}

TEST(ParseTaskIdTest, Table) {
  pid_t id = 0;
  EXPECT_TRUE(ParseTaskId("4242", &id));
  EXPECT_EQ(id, 4242);
  EXPECT_TRUE(ParseTaskId("2147483647", &id));
  // 2147483648 is one more than the largest id accepted, and the twenty-digit name would overflow
  // even 64 bits if the parser read it to the end.
  for (const char* bad : {"", "self", "12a", "-1", "2147483648", "99999999999999999999"}) {
    EXPECT_FALSE(ParseTaskId(bad, &id)) << bad;
  }
}

TEST(ParseTaskStatTest, Table) {
  struct Row {
    const char* name;
    std::string line;
    bool ok;
    std::string comm;
    uint64_t flags;
  };
  const Row rows[] = {
      {.name = "plain", .line = statLine(7, "sleep", 4194560), .ok = true, .comm = "sleep",
       .flags = 4194560},
      {.name = "blanks and parentheses in the name", .line = statLine(7, "a) (b c", 64),
       .ok = true, .comm = "a) (b c", .flags = 64},
      {.name = "empty name", .line = statLine(7, "", 1), .ok = true, .comm = "", .flags = 1},
      {.name = "flags not a number", .line = "7 (x) S 1 7 7 0 -1 12a 0\n", .ok = false},
      {.name = "line ends before the flags", .line = "7 (x) S 1 7 7 0\n", .ok = false},
      {.name = "no name", .line = "7 x S 1 7 7 0 -1 64 0\n", .ok = false},
      {.name = "empty", .line = "", .ok = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<TaskStat> st = ParseTaskStat(row.line);
    // ASSERT ends the test on a mismatch, so st is not dereferenced below when it is empty.
    ASSERT_EQ(st.has_value(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(st->comm, row.comm);
    EXPECT_EQ(st->flags, row.flags);
  }
}

TEST(ParseTaskStartTest, Table) {
  struct Row {
    const char* name;
    std::string line;
    std::optional<uint64_t> want;
  };
  // These twelve fields follow the flags, the seventh, so whatever a row appends next is the
  // twentieth, the start time.
  const std::string tail = " 120 0 0 0 3 1 0 0 20 0 1 0 ";
  const Row rows[] = {
      {.name = "plain", .line = "7 (x) S 1 7 7 0 -1 64" + tail + "4242 1000 100\n", .want = 4242},
      {.name = "blanks and parentheses in the name",
       .line = "7 (a) (b c) S 1 7 7 0 -1 64" + tail + "123456789012 1\n",
       .want = 123456789012},
      {.name = "last field of the line", .line = "7 (x) S 1 7 7 0 -1 64" + tail + "9\n",
       .want = 9},
      {.name = "not a number", .line = "7 (x) S 1 7 7 0 -1 64" + tail + "42x 1\n"},
      {.name = "too large", .line = "7 (x) S 1 7 7 0 -1 64" + tail + "18446744073709551616 1\n"},
      {.name = "line ends before it", .line = statLine(7, "x", 64)},
      {.name = "no name", .line = "7 x S"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Optionals are compared whole, so a row without want expects no value. The "too large" row
    // holds 2 to the power 64, one past the range.
    EXPECT_EQ(ParseTaskStart(row.line), row.want);
  }
}

}  // namespace
}  // namespace tarvi
