#include "cmd/tarvictl/commands/isolation.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/noise_view.h"
#include "cmd/tarvictl/commands/context.h"
#include "cmd/tarvictl/table.h"
#include "cpus/cpu_list.h"
#include "cpus/workers.h"
#include "inspect/cpu_map.h"
#include "inspect/irq_leaks.h"
#include "inspect/leakcheck.h"
#include "inspect/own_masks.h"
#include "inspect/steer_state.h"
#include "utils/noise_kinds.h"
#include "utils/text.h"
#include "utils/threads.h"

namespace tarvi::tarvictl::commands {
namespace {

// Exit statuses of check.
constexpr int kClean = 0;
constexpr int kLeaks = 1;
constexpr int kUnknown = 2;
// Every other isolation command fails with this one.
constexpr int kFailed = 1;

// `doc` names what json prints: "one array" (list, check) or "one object" (status).
Option outputOption(const std::string& doc) {
  return Option{.name = "output",
                .usage = "what to print: text (one line each) or json (" + doc + ")",
                .def = "text",
                .check = [](const std::string& v) {
                  return v == "text" || v == "json" ? Error() : Error("want text or json");
                }};
}

Option watchOption() {
  return Option{.name = "watch",
                .usage = "redraw every SECONDS with the noise figures of the last interval (0: "
                         "once, with the figures since each record)",
                .def = "0",
                .check = [](const std::string& v) {
                  double s = -1;
                  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
                  if (ec != std::errc() || end != v.data() + v.size() || s < 0) {
                    return Error("want a number of seconds");
                  }
                  return Error();
                }};
}

bool wantsJSON(const Invocation& given) { return given.options.at("output") == "json"; }

// The CPUs ascending, without repeats.
std::vector<uint32_t> sortedUnique(const std::vector<uint32_t>& cpus) {
  std::set<uint32_t> s(cpus.begin(), cpus.end());
  return {s.begin(), s.end()};
}

// A command name on one line of text: control characters (a tab, a line break) read as "?".
std::string printable(const std::string& comm) {
  std::string out = comm;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::optional<ExitError> connectError(const Error& err, int code) {
  return ExitError{.message = "failed to get new client:" + err.Message(), .code = code};
}

// The daemon's records, sorted by container ID.
Result<std::vector<client::IsolationRecord>> records(Connected& conn) {
  Result<std::vector<client::IsolationRecord>> r = conn.client->GetCPUIsolationInfo(conn.ctx);
  if (r.Ok()) {
    std::sort(r.Value().begin(), r.Value().end(),
              [](const auto& a, const auto& b) { return a.containerId < b.containerId; });
  }
  return r;
}

Command listCommand(const IsolationDeps& deps) {
  return Command{
      .name = "list",
      .usage = "list the isolation records: container ID and CPUs",
      .options = {outputOption("one array")},
      .nargs = 0,
      .action = [deps](const Globals& g, const Invocation& given,
                       std::ostream& out) -> std::optional<ExitError> {
        Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
        if (!conn.Ok()) return connectError(conn.Err(), kFailed);
        auto recs = records(conn.Value());
        if (!recs.Ok()) return ExitError{.message = recs.Err().Message(), .code = kFailed};
        if (wantsJSON(given)) {
          nlohmann::json doc = nlohmann::json::array();
          for (const auto& r : recs.Value()) {
            doc.push_back({{"id", r.containerId}, {"cpus", sortedUnique(r.cpus)}});
          }
          out << EncodeJSON(doc) << "\n";
        } else {
          for (const auto& r : recs.Value()) {
            out << r.containerId << "\t" << cpus::FormatCpuList(r.cpus) << "\n";
          }
        }
        out.flush();
        return std::nullopt;
      }};
}

Command createCommand(const IsolationDeps& deps) {
  return Command{
      .name = "create",
      .usage = "isolate CPUS (a CPU list such as 2-5,8) for container ID, as the hook does",
      .argsUsage = "ID CPUS",
      .nargs = 2,
      .action = [deps](const Globals& g, const Invocation& given,
                       std::ostream&) -> std::optional<ExitError> {
        Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
        if (!conn.Ok()) return connectError(conn.Err(), kFailed);
        Error err = conn.Value().client->CreateCPUIsolation(conn.Value().ctx, given.args[0],
                                                            given.args[1]);
        if (err) return ExitError{.message = err.Message(), .code = kFailed};
        return std::nullopt;
      }};
}

Command destroyCommand(const IsolationDeps& deps) {
  return Command{
      .name = "destroy",
      .usage = "give back the CPUs of container ID, as the hook does",
      .argsUsage = "ID",
      .nargs = 1,
      .action = [deps](const Globals& g, const Invocation& given,
                       std::ostream&) -> std::optional<ExitError> {
        Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
        if (!conn.Ok()) return connectError(conn.Err(), kFailed);
        Error err = conn.Value().client->DestroyCPUIsolation(conn.Value().ctx, given.args[0]);
        if (err) return ExitError{.message = err.Message(), .code = kFailed};
        return std::nullopt;
      }};
}

// The IRQs still delivered to the isolated CPUs, when the daemon steers interrupts (its state
// file exists while it does); none otherwise, or when that file cannot be read.
std::vector<inspect::IrqLeak> irqLeaks(const Roots& roots, const cpus::cpuSet& isolated) {
  Result<std::optional<inspect::SteerState>> steering = inspect::ReadSteerState(roots);
  if (!steering.Ok() || !steering.Value()) return {};
  return inspect::FindIrqLeaks(roots, isolated, *steering.Value());
}

// What check and status read: every task's mask and the daemon's records.
struct snapshot {
  inspect::TaskMasks tasks;
  Error readErr;  // the masks could not be read
  std::vector<client::IsolationRecord> recs;
  // The kernel's noise figures; none when the daemon does not count them or they cannot be
  // read (status shows them absent then, never as zeros).
  std::optional<std::vector<client::CpuNoise>> noise;
};

// Reads every task's mask while the daemon is asked for its records: the two take about as
// long as a steady pass of the daemon together, not one after the other. Fails only when the
// daemon cannot be asked; a failed read is left in `readErr`.
std::optional<ExitError> takeSnapshot(const IsolationDeps& deps, const Globals& g,
                                      cpus::AffinityOps& ops, snapshot* snap,
                                      bool withNoise = false) {
  auto read = [&] {
    Result<inspect::TaskMasks> r = inspect::ReadMasks(
        ops, deps.roots.proc, ::getpid(),
        deps.workers > 0 ? deps.workers : cpus::WalkWorkers());
    if (r.Ok()) {
      snap->tasks = r.TakeValue();
    } else {
      snap->readErr = r.Err();
    }
  };
  std::jthread reader = StartOrRunInline(read);  // joined on every way out
  Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
  if (!conn.Ok()) return connectError(conn.Err(), kUnknown);
  auto recs = records(conn.Value());
  if (!recs.Ok()) return ExitError{.message = recs.Err().Message(), .code = kUnknown};
  snap->recs = recs.TakeValue();
  if (withNoise) {
    auto noise = conn.Value().client->GetCPUNoise(conn.Value().ctx);
    if (noise.Ok()) snap->noise = noise.TakeValue();
  }
  return std::nullopt;
}

std::optional<ExitError> check(const IsolationDeps& deps, const Globals& g,
                               const Invocation& given, std::ostream& out) {
  cpus::ReadOnlyAffinity real;
  cpus::AffinityOps& ops = deps.affinity ? *deps.affinity : real;
  snapshot snap;
  if (auto err = takeSnapshot(deps, g, ops, &snap)) return err;
  cpus::cpuSet isolated;
  for (const auto& r : snap.recs) {
    for (uint32_t c : r.cpus) isolated.Set(c);
  }
  std::vector<inspect::Leak> leaks;
  std::vector<inspect::IrqLeak> irqs;
  // With nothing isolated nothing can leak, whatever /proc holds.
  if (!isolated.Empty()) {
    if (snap.readErr) return ExitError{.message = snap.readErr.Message(), .code = kUnknown};
    leaks = inspect::FindLeaks(ops, deps.roots.proc, snap.tasks, isolated);
    irqs = irqLeaks(deps.roots, isolated);
  }
  bool irqLeft = false;  // an IRQ the daemon's next pass has to steer
  if (wantsJSON(given)) {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& l : leaks) {
      doc.push_back({{"pid", l.pid}, {"tid", l.tid}, {"comm", l.comm}, {"cpus", l.cpus}});
    }
    for (const auto& q : irqs) {
      doc.push_back({{"irq", q.irq},
                     {"name", q.names},
                     {"cpus", q.cpus},
                     {"state", inspect::IrqStateName(q.state)}});
    }
    out << EncodeJSON(doc) << "\n";
  } else {
    for (const auto& l : leaks) {
      out << l.pid << "\t" << l.tid << "\t" << printable(l.comm) << "\t"
          << cpus::FormatCpuList(l.cpus) << "\n";
    }
    for (const auto& q : irqs) {
      out << "irq\t" << q.irq << "\t" << printable(q.names) << "\t" << cpus::FormatCpuList(q.cpus)
          << "\t" << inspect::IrqStateName(q.state) << "\n";
    }
  }
  out.flush();
  for (const auto& q : irqs) irqLeft = irqLeft || q.state == inspect::IrqState::Unsteered;
  if (leaks.empty() && !irqLeft) return std::nullopt;
  return ExitError{.code = kLeaks};
}

Command checkCommand(const IsolationDeps& deps) {
  return Command{
      .name = "check",
      .usage = "list tasks of this host still allowed on isolated CPUs (status 1 when any, 2 "
               "when it cannot tell)",
      .options = {outputOption("one array")},
      .nargs = 0,
      .action = [deps](const Globals& g, const Invocation& given, std::ostream& out) {
        return check(deps, g, given, out);
      }};
}


// How many tasks wait to get their own masks back when the records holding some CPUs go, read
// from the daemon's memory of the masks; nothing when that memory cannot be read.
class waitingTasks {
 public:
  waitingTasks(const Roots& roots, const inspect::TaskMasks& tasks) {
    Result<std::optional<inspect::OwnMasksState>> read = inspect::ReadOwnMasks(roots);
    if (!read.Ok() || !read.Value()) return;
    memory = std::move(*read.Value());
    std::set<pid_t> remembered;
    for (const inspect::OwnMask& t : memory->tasks) remembered.insert(t.tid);
    for (const inspect::TaskMask& t : tasks.tasks) {
      if (remembered.contains(t.tid)) current[t.tid] = tasks.masks[t.mask];
    }
  }
  std::optional<uint64_t> On(const cpus::cpuSet& cpus) const {
    if (!memory) return std::nullopt;
    return inspect::WaitingTasks(*memory, cpus, current);
  }

 private:
  std::optional<inspect::OwnMasksState> memory;
  std::map<pid_t, cpus::cpuSet> current;
};

// One column of the status table: its header and alignment, its cell on a CPU's line (given
// that CPU's noise figures, none when absent) and on the totals line.
struct statusColumn {
  Column column;
  std::function<std::string(const inspect::CpuLine&, const NoiseCells*)> cell;
  std::function<std::string(const inspect::CpuMap&)> total;
};

std::string countText(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

// A noise column: the figure of an isolated CPU where the kernel counts, else "-".
statusColumn noiseColumn(std::string header, std::function<std::string(const NoiseCells&)> f) {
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
    header += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  return noiseColumn(header, [i = NoiseKindIndex(kind)](const NoiseCells& n) {
    return std::to_string(n.switches[i]);
  });
}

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
       [](const inspect::CpuLine& c, const NoiseCells*) { return printable(c.holder); },
       [](const inspect::CpuMap& m) { return std::to_string(m.isolated) + " isolated"; }},
      {{"TASKS", true},
       [](const inspect::CpuLine& c, const NoiseCells*) { return std::to_string(c.tasks); },
       [](const inspect::CpuMap& m) { return std::to_string(m.tasks); }},
      {{"IRQS", true},
       [](const inspect::CpuLine& c, const NoiseCells*) { return countText(c.irqs); },
       [](const inspect::CpuMap& m) { return countText(m.irqs); }},
      noiseColumn("SHARE", [](const NoiseCells& n) { return ShareText(n.share); }),
  };
  for (NoiseKind kind : kAllNoiseKinds) columns.push_back(switchesColumn(kind));
  columns.push_back(
      {{"WAITING", true},
       [](const inspect::CpuLine& c, const NoiseCells*) { return countText(c.waiting); },
       [](const inspect::CpuMap& m) { return countText(m.waiting); }});
  return columns;
}

const std::vector<statusColumn>& statusColumns() {
  static const std::vector<statusColumn> columns = makeStatusColumns();
  return columns;
}

void printStatusText(const inspect::CpuMap& m,
                     const std::optional<std::map<uint32_t, NoiseCells>>& noise,
                     std::ostream& out) {
  std::vector<Column> header;
  for (const statusColumn& c : statusColumns()) header.push_back(c.column);
  std::vector<std::vector<std::string>> rows;
  for (const inspect::CpuLine& line : m.cpus) {
    const NoiseCells* n = nullptr;
    if (noise) {
      auto it = noise->find(line.cpu);
      if (it != noise->end()) n = &it->second;
    }
    std::vector<std::string> row;
    for (const statusColumn& c : statusColumns()) row.push_back(c.cell(line, n));
    rows.push_back(std::move(row));
  }
  std::vector<std::string> total;
  for (const statusColumn& c : statusColumns()) total.push_back(c.total(m));
  rows.push_back(std::move(total));
  out << FormatTable(header, rows);
}

void printStatusJSON(const inspect::CpuMap& m,
                     const std::optional<std::map<uint32_t, NoiseCells>>& noise,
                     std::ostream& out) {
  nlohmann::json cpus = nlohmann::json::array();
  for (const auto& c : m.cpus) {
    nlohmann::json line = {{"cpu", c.cpu}, {"online", c.online}, {"holder", c.holder},
                           {"tasks", c.tasks}};
    line["irqs"] = c.irqs ? nlohmann::json(*c.irqs) : nlohmann::json(nullptr);
    line["waiting"] = c.waiting ? nlohmann::json(*c.waiting) : nlohmann::json(nullptr);
    line["share"] = nullptr;
    line["switches"] = nullptr;
    if (noise && noise->contains(c.cpu)) {
      const NoiseCells& n = noise->at(c.cpu);
      line["share"] = n.share;
      nlohmann::json switches = nlohmann::json::object();
      for (NoiseKind kind : kAllNoiseKinds) {
        switches[NoiseKindName(kind)] = n.switches[NoiseKindIndex(kind)];
      }
      line["switches"] = switches;
    }
    cpus.push_back(line);
  }
  nlohmann::json total = {{"cpus", m.cpus.size()}, {"online", m.online},
                          {"isolated", m.isolated}, {"tasks", m.tasks}};
  total["irqs"] = m.irqs ? nlohmann::json(*m.irqs) : nlohmann::json(nullptr);
  total["waiting"] = m.waiting ? nlohmann::json(*m.waiting) : nlohmann::json(nullptr);
  out << EncodeJSON({{"cpus", cpus}, {"total", total}}) << "\n";
}

// The CPU map of one snapshot. Fails when the masks could not be read.
std::optional<ExitError> buildMap(const IsolationDeps& deps, const snapshot& snap,
                                  inspect::CpuMap* m) {
  if (snap.readErr) return ExitError{.message = snap.readErr.Message(), .code = kUnknown};
  std::map<uint32_t, std::vector<std::string>> holders;
  for (const auto& r : snap.recs) {
    for (uint32_t c : sortedUnique(r.cpus)) holders[c].push_back(r.containerId);
  }
  Result<std::optional<inspect::SteerState>> steering = inspect::ReadSteerState(deps.roots);
  const bool steered = steering.Ok() && steering.Value().has_value();
  *m = inspect::BuildCpuMap(deps.roots, snap.tasks, holders, steered);
  // The tasks waiting for their own masks, per CPU line: those the records holding it narrowed.
  const waitingTasks waiting(deps.roots, snap.tasks);
  std::map<std::string, cpus::cpuSet> recordCpus;
  cpus::cpuSet allHeld;
  for (const auto& r : snap.recs) {
    recordCpus[r.containerId] = cpus::MaskFromList(r.cpus);
    allHeld = cpus::Union(allHeld, recordCpus[r.containerId]);
  }
  for (inspect::CpuLine& line : m->cpus) {
    auto h = holders.find(line.cpu);
    if (h == holders.end()) continue;
    cpus::cpuSet held;
    for (const std::string& id : h->second) held = cpus::Union(held, recordCpus[id]);
    line.waiting = waiting.On(held);
  }
  m->waiting = waiting.On(allHeld);
  return std::nullopt;
}

// --watch: the seconds between frames, 0 for a single one.
std::chrono::milliseconds watchPeriod(const Invocation& given) {
  double seconds = 0;
  const std::string& v = given.options.at("watch");
  std::from_chars(v.data(), v.data() + v.size(), seconds);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::optional<ExitError> status(const IsolationDeps& deps, const Globals& g,
                                const Invocation& given, std::ostream& out) {
  cpus::ReadOnlyAffinity real;
  cpus::AffinityOps& ops = deps.affinity ? *deps.affinity : real;
  const std::chrono::milliseconds period = watchPeriod(given);
  auto draw = [&](const inspect::CpuMap& m,
                  const std::optional<std::map<uint32_t, NoiseCells>>& noise) {
    if (wantsJSON(given)) {
      printStatusJSON(m, noise, out);
    } else {
      if (period.count() > 0 && deps.clearScreen) out << "\033[H\033[2J";
      printStatusText(m, noise, out);
      if (period.count() > 0 && !deps.clearScreen) out << "\n";
    }
    out.flush();
  };
  snapshot snap;
  if (auto err = takeSnapshot(deps, g, ops, &snap, true)) return err;
  inspect::CpuMap m;
  if (period.count() == 0) {
    if (auto err = buildMap(deps, snap, &m)) return err;
    std::optional<std::map<uint32_t, NoiseCells>> noise;
    if (snap.noise) noise = SinceRecords(*snap.noise);
    draw(m, noise);
    return std::nullopt;
  }
  // Each frame shows the figures of the interval since the one before.
  while (deps.pause(period)) {
    snapshot next;
    if (auto err = takeSnapshot(deps, g, ops, &next, true)) return err;
    if (auto err = buildMap(deps, next, &m)) return err;
    std::optional<std::map<uint32_t, NoiseCells>> noise;
    if (next.noise) noise = Interval(snap.noise.value_or(std::vector<client::CpuNoise>{}),
                                     *next.noise);
    draw(m, noise);
    snap = std::move(next);
  }
  return std::nullopt;
}

Command statusCommand(const IsolationDeps& deps) {
  return Command{
      .name = "status",
      .usage = "one line per CPU: online or not, the record holding it or host, the tasks "
               "allowed on it, the IRQs it serves where interrupts are steered, and where the "
               "kernel counts noise the holder's share of an isolated CPU and the switches "
               "onto it by kind since the record; totals last",
      .options = {outputOption("one object"), watchOption()},
      .nargs = 0,
      .action = [deps](const Globals& g, const Invocation& given, std::ostream& out) {
        return status(deps, g, given, out);
      }};
}

}  // namespace

Command Isolation(IsolationDeps deps) {
  return Command{.name = "isolation",
                 .usage = "see, repair and check the CPU isolation records",
                 .subcommands = {listCommand(deps), createCommand(deps), destroyCommand(deps),
                                 checkCommand(deps), statusCommand(deps)}};
}

}  // namespace tarvi::tarvictl::commands
