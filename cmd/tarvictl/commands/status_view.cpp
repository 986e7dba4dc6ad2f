/*
 * Renders a CPU map as an aligned table or as JSON, and the daemon's audit as notes. The table
 * comes from one list of columns, each of which knows its header, its cell for a CPU and its cell
 * for the totals, so that header, lines and totals cannot differ in number or order. A figure that
 * could not be had is "-" in the table and null in JSON, never 0.
 */
#include "cmd/tarvictl/commands/status_view.h"

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/output.h"
#include "cmd/tarvictl/table.h"
#include "cpus/cpu_list.h"
#include "utils/noise_kinds.h"
#include "utils/text.h"

namespace tarvi::tarvictl::commands {
namespace {

// One column of the status table: its header and alignment, its cell on a CPU's line (given
// that CPU's noise figures, none when absent) and on the totals line.
struct statusColumn {
  // The flag in it is true for the columns of figures, which are aligned to the right.
  Column column;
  // The pointer is null for a CPU without noise figures, so a cell function must test it before
  // use.
  std::function<std::string(const inspect::CpuLine&, const NoiseCells*)> cell;
  std::function<std::string(const inspect::CpuMap&)> total;
};

// Keeps a count of zero apart from a count that is not known: 0 gives "0", none gives "-".
std::string countText(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

// A noise column: the figure of an isolated CPU where the kernel counts, else "-".
statusColumn noiseColumn(std::string header, std::function<std::string(const NoiseCells&)> f) {
  // `f` is copied into the cell function because the column outlives this call. The total is an
  // empty string, since a row needs a cell for every column even where no sum is given.
  return {.column = {std::move(header), true},
          .cell = [f](const inspect::CpuLine&, const NoiseCells* n) {
            return n ? f(*n) : std::string("-");
          },
          .total = [](const inspect::CpuMap&) { return std::string(); }};
}

// The switches of one kind, headed "SW-" and the kind's name in capitals.
statusColumn switchesColumn(NoiseKind kind) {
  std::string header = "SW-";
  for (const char* c = NoiseKindName(kind); *c != '\0'; c++) {
    // std::toupper is undefined for negative values, which a plain char may have, hence the cast
    // to unsigned char first.
    header += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  // The index is worked out once, when the column is made, and captured by value.
  return noiseColumn(header, [i = NoiseKindIndex(kind)](const NoiseCells& n) {
    return std::to_string(n.switches[i]);
  });
}

// The order of the entries is the order on screen.
std::vector<statusColumn> makeStatusColumns() {
  std::vector<statusColumn> columns = {
      {{"CPU", false},
       [](const inspect::CpuLine& c, const NoiseCells*) { return std::to_string(c.cpu); },
       [](const inspect::CpuMap&) { return std::string("total"); }},
      {{"STATE", false},
       [](const inspect::CpuLine& c, const NoiseCells*) {
         return std::string(c.online ? "online" : "offline");
       },
       [](const inspect::CpuMap& m) {
         return std::to_string(m.online) + "/" + std::to_string(m.cpus.size()) + " online";
       }},
      {{"HOLDER", false},
       [](const inspect::CpuLine& c, const NoiseCells*) { return Printable(c.holder); },
       [](const inspect::CpuMap& m) { return std::to_string(m.isolated) + " isolated"; }},
      {{"TASKS", true},
       [](const inspect::CpuLine& c, const NoiseCells*) { return std::to_string(c.tasks); },
       [](const inspect::CpuMap& m) { return std::to_string(m.tasks); }},
      {{"IRQS", true},
       [](const inspect::CpuLine& c, const NoiseCells*) { return countText(c.irqs); },
       [](const inspect::CpuMap& m) { return countText(m.irqs); }},
      noiseColumn("SHARE", [](const NoiseCells& n) { return ShareText(n.share); }),
  };
  // Both this table and the JSON walk kAllNoiseKinds, so a kind added there appears in both.
  for (NoiseKind kind : kAllNoiseKinds) columns.push_back(switchesColumn(kind));
  // Added after the switch columns to keep WAITING last.
  columns.push_back(
      {{"WAITING", true},
       [](const inspect::CpuLine& c, const NoiseCells*) { return countText(c.waiting); },
       [](const inspect::CpuMap& m) { return countText(m.waiting); }});
  return columns;
}

const std::vector<statusColumn>& statusColumns() {
  // Built on the first call and kept for the life of the process; --watch draws many frames from
  // the same list.
  static const std::vector<statusColumn> columns = makeStatusColumns();
  return columns;
}

}  // namespace

// Collects every row before writing anything, because the width of a column depends on all of its
// cells.
void PrintStatusText(const inspect::CpuMap& m,
                     const std::optional<std::map<uint32_t, NoiseCells>>& noise,
                     std::ostream& out) {
  std::vector<Column> header;
  for (const statusColumn& c : statusColumns()) header.push_back(c.column);
  std::vector<std::vector<std::string>> rows;
  for (const inspect::CpuLine& line : m.cpus) {
    const NoiseCells* n = nullptr;
    // `n` stays null both when there are no figures at all and when this CPU has none. Otherwise
    // it points into the caller's map, which outlives the row.
    if (noise) {
      auto it = noise->find(line.cpu);
      if (it != noise->end()) n = &it->second;
    }
    std::vector<std::string> row;
    for (const statusColumn& c : statusColumns()) row.push_back(c.cell(line, n));
    rows.push_back(std::move(row));
  }
  // The totals are an ordinary last row, so they share the widths of the lines above.
  std::vector<std::string> total;
  for (const statusColumn& c : statusColumns()) total.push_back(c.total(m));
  rows.push_back(std::move(total));
  out << FormatTable(header, rows);
}

// Writes nothing when the three lists are empty, which leaves the table as the whole output.
void PrintAuditNotes(const client::IsolationAudit& audit, std::ostream& out) {
  for (const std::string& id : audit.manual) {
    out << "note: record " << Printable(id)
        << " is kept by hand (create --manual); only destroy removes it\n";
  }
  for (const auto& u : audit.unisolated) {
    out << "note: container " << Printable(u.containerId) << " asks for CPUs "
        << Printable(u.asked) << " but holds no record: it runs unisolated\n";
  }
  for (const auto& s : audit.strangers) {
    out << "note: stranger pid " << s.pid << " tid " << s.tid << " (" << Printable(s.comm)
        << ") in cgroup " << Printable(s.cgroup) << " runs on isolated CPUs "
        << cpus::FormatCpuList(s.cpus) << " of container " << Printable(s.containerId)
        << "; its switches count as other\n";
  }
}

void PrintStatusJSON(const inspect::CpuMap& m,
                     const std::optional<std::map<uint32_t, NoiseCells>>& noise,
                     std::ostream& out) {
  nlohmann::json cpus = nlohmann::json::array();
  for (const auto& c : m.cpus) {
    nlohmann::json line = {{"cpu", c.cpu}, {"online", c.online}, {"holder", c.holder},
                           {"tasks", c.tasks}};
    // The key is present even when the count is not known, so a reader can tell null from a real
    // 0.
    line["irqs"] = c.irqs ? nlohmann::json(*c.irqs) : nlohmann::json(nullptr);
    line["waiting"] = c.waiting ? nlohmann::json(*c.waiting) : nlohmann::json(nullptr);
    // Both are set to null first and replaced only where the CPU has figures, so every line has
    // the same keys.
    line["share"] = nullptr;
    line["switches"] = nullptr;
    if (noise && noise->contains(c.cpu)) {
      const NoiseCells& n = noise->at(c.cpu);
      line["share"] = n.share;
      nlohmann::json switches = nlohmann::json::object();
      for (NoiseKind kind : kAllNoiseKinds) {
        // Keys are the kind names as they are, such as "kthread", where the table has SW-KTHREAD.
        switches[NoiseKindName(kind)] = n.switches[NoiseKindIndex(kind)];
      }
      line["switches"] = switches;
    }
    cpus.push_back(line);
  }
  // Share and switches have no total here either, as in the table.
  nlohmann::json total = {{"cpus", m.cpus.size()}, {"online", m.online},
                          {"isolated", m.isolated}, {"tasks", m.tasks}};
  total["irqs"] = m.irqs ? nlohmann::json(*m.irqs) : nlohmann::json(nullptr);
  total["waiting"] = m.waiting ? nlohmann::json(*m.waiting) : nlohmann::json(nullptr);
  out << EncodeJSON({{"cpus", cpus}, {"total", total}}) << "\n";
}

}  // namespace tarvi::tarvictl::commands
