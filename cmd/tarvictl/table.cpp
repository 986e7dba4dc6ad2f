/*
 * Lays out a text table in two passes: the first finds each column's width over its header and
 * cells, the second builds every line through one lambda, so that header and rows are padded
 * alike. Widths are counted in bytes.
 */
#include "cmd/tarvictl/table.h"

#include <algorithm>

namespace tarvi::tarvictl {

std::string FormatTable(const std::vector<Column>& columns,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const Column& c : columns) width.push_back(c.header.size());
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < width.size(); i++) {
      width[i] = std::max(width[i], row[i].size());
    }
  }
  auto line = [&](auto cellAt) {
    std::string out;
    for (size_t i = 0; i < columns.size(); i++) {
      const std::string cell = cellAt(i);
      // The subtraction cannot wrap, because the first pass made width[i] at least as large as any
      // cell printed in this column.
      const std::string pad(width[i] - cell.size(), ' ');
      if (i > 0) out += "  ";
      out += columns[i].right ? pad + cell : cell + pad;
    }
    // On a line of blanks alone the search gives npos, and npos + 1 is 0, so the whole line is
    // erased.
    out.erase(out.find_last_not_of(' ') + 1);
    return out + "\n";
  };
  std::string out = line([&](size_t i) { return columns[i].header; });
  for (const auto& row : rows) {
    out += line([&](size_t i) { return i < row.size() ? row[i] : std::string(); });
  }
  return out;
}

}  // namespace tarvi::tarvictl
