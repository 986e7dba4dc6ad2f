#pragma once

#include <string>
#include <vector>

// Text tables as operators read them: a header line, then one line per row, every column as
// wide as its widest cell.
namespace tarvi::tarvictl {

/// One column: its header, and whether its cells align right (numbers) or left.
struct Column {
  std::string header;
  bool right = false;
};

/// The header line and the rows, each cell padded to its column's width, columns two blanks
/// apart, no blanks at the end of a line. A row shorter than the columns leaves the rest blank.
std::string FormatTable(const std::vector<Column>& columns,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace tarvi::tarvictl
