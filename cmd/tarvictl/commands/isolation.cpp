#include "cmd/tarvictl/commands/isolation.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/nodeinfo.h"
#include "cpus/cpu_list.h"
#include "cpus/workers.h"
#include "inspect/cpu_map.h"
#include "inspect/irq_leaks.h"
#include "inspect/leakcheck.h"
#include "inspect/own_masks.h"
#include "inspect/steer_state.h"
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
};

// Reads every task's mask while the daemon is asked for its records: the two take about as
// long as a steady pass of the daemon together, not one after the other. Fails only when the
// daemon cannot be asked; a failed read is left in `readErr`.
std::optional<ExitError> takeSnapshot(const IsolationDeps& deps, const Globals& g,
                                      cpus::AffinityOps& ops, snapshot* snap) {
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

std::optional<ExitError> status(const IsolationDeps& deps, const Globals& g,
                                const Invocation& given, std::ostream& out) {
  cpus::ReadOnlyAffinity real;
  cpus::AffinityOps& ops = deps.affinity ? *deps.affinity : real;
  snapshot snap;
  if (auto err = takeSnapshot(deps, g, ops, &snap)) return err;
  if (snap.readErr) return ExitError{.message = snap.readErr.Message(), .code = kUnknown};
  std::map<uint32_t, std::vector<std::string>> holders;
  for (const auto& r : snap.recs) {
    for (uint32_t c : sortedUnique(r.cpus)) holders[c].push_back(r.containerId);
  }
  Result<std::optional<inspect::SteerState>> steering = inspect::ReadSteerState(deps.roots);
  const bool steered = steering.Ok() && steering.Value().has_value();
  inspect::CpuMap m = inspect::BuildCpuMap(deps.roots, snap.tasks, holders, steered);
  auto count = [](const std::optional<uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  // The tasks waiting for their own masks, per CPU line: those the records holding it narrowed.
  const waitingTasks waiting(deps.roots, snap.tasks);
  std::map<std::string, cpus::cpuSet> recordCpus;
  cpus::cpuSet allHeld;
  for (const auto& r : snap.recs) {
    recordCpus[r.containerId] = cpus::MaskFromList(r.cpus);
    allHeld = cpus::Union(allHeld, recordCpus[r.containerId]);
  }
  auto waitingOn = [&](uint32_t cpu) -> std::optional<uint64_t> {
    auto h = holders.find(cpu);
    if (h == holders.end()) return std::nullopt;
    cpus::cpuSet held;
    for (const std::string& id : h->second) held = cpus::Union(held, recordCpus[id]);
    return waiting.On(held);
  };
  const std::optional<uint64_t> waitingTotal = waiting.On(allHeld);
  auto jsonCount = [](const std::optional<uint64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  if (wantsJSON(given)) {
    nlohmann::json cpus = nlohmann::json::array();
    for (const auto& c : m.cpus) {
      nlohmann::json line = {{"cpu", c.cpu}, {"online", c.online}, {"holder", c.holder},
                             {"tasks", c.tasks}};
      line["irqs"] = c.irqs ? nlohmann::json(*c.irqs) : nlohmann::json(nullptr);
      line["waiting"] = jsonCount(waitingOn(c.cpu));
      cpus.push_back(line);
    }
    nlohmann::json total = {{"cpus", m.cpus.size()}, {"online", m.online},
                            {"isolated", m.isolated}, {"tasks", m.tasks}};
    total["irqs"] = m.irqs ? nlohmann::json(*m.irqs) : nlohmann::json(nullptr);
    total["waiting"] = jsonCount(waitingTotal);
    out << EncodeJSON({{"cpus", cpus}, {"total", total}}) << "\n";
  } else {
    for (const auto& c : m.cpus) {
      out << c.cpu << "\t" << (c.online ? "online" : "offline") << "\t" << printable(c.holder)
          << "\t" << c.tasks << "\t" << count(c.irqs) << "\t" << count(waitingOn(c.cpu))
          << "\n";
    }
    out << "total\t" << m.online << "/" << m.cpus.size() << " online\t" << m.isolated
        << " isolated\t" << m.tasks << "\t" << count(m.irqs) << "\t" << count(waitingTotal)
        << "\n";
  }
  out.flush();
  return std::nullopt;
}

Command statusCommand(const IsolationDeps& deps) {
  return Command{
      .name = "status",
      .usage = "one line per CPU: online or not, the record holding it or host, the tasks "
               "allowed on it, the IRQs it serves where interrupts are steered; totals last",
      .options = {outputOption("one object")},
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
