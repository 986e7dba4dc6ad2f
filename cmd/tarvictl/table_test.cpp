/*
 * Compares FormatTable's exact output with the expected text for alignment to either side, blanks
 * trimmed at the end, a row with too few cells and a table without rows.
 */
#include "cmd/tarvictl/table.h"

#include <gtest/gtest.h>

namespace tarvi::tarvictl {
namespace {

TEST(FormatTable, AlignsEveryColumnToItsWidestCell) {
  struct Row {
    const char* name;
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;
    const char* want;
  };
  // In the last line of the first case, seven blanks stand between "c1,c2" and "3": one fills
  // HOLDER to 6, two part the columns, and four push the number right in the 5 wide TASKS.
  const Row rows[] = {
      {.name = "left and right",
       .columns = {{"CPU"}, {"HOLDER"}, {"TASKS", true}},
       .rows = {{"0", "host", "120"}, {"10", "c1,c2", "3"}},
       .want = "CPU  HOLDER  TASKS\n"
               "0    host      120\n"
               "10   c1,c2       3\n"},
      {.name = "a cell wider than its header, blanks at the end trimmed",
       .columns = {{"A"}, {"B"}},
       .rows = {{"total", ""}, {"x", "y"}},
       .want = "A      B\n"
               "total\n"
               "x      y\n"},
      {.name = "a short row", .columns = {{"A", true}, {"B"}}, .rows = {{"12"}},
       .want = " A  B\n"
               "12\n"},
      {.name = "no rows", .columns = {{"A"}}, .rows = {}, .want = "A\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatTable(row.columns, row.rows), row.want);
  }
}

}  // namespace
}  // namespace tarvi::tarvictl
