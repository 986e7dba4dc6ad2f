#include "cmd/tarvictl/commands/status.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/tarvictl/commands/noise_view.h"
#include "cmd/tarvictl/commands/output.h"
#include "cmd/tarvictl/commands/snapshot.h"
#include "cmd/tarvictl/commands/status_view.h"
#include "cpus/cpu_list.h"
#include "inspect/cpu_map.h"
#include "inspect/own_masks.h"
#include "inspect/steer_state.h"

namespace tarvi::tarvictl::commands {
namespace {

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

// The CPU map of one snapshot. Fails when the masks could not be read.
std::optional<ExitError> buildMap(const IsolationDeps& deps, const Snapshot& snap,
                                  inspect::CpuMap* m) {
  if (snap.readErr) return ExitError{.message = snap.readErr.Message(), .code = kCannotTell};
  std::map<uint32_t, std::vector<std::string>> holders;
  for (const auto& r : snap.recs) {
    for (uint32_t c : SortedUnique(r.cpus)) holders[c].push_back(r.containerId);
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
  std::optional<client::IsolationAudit> audit;  // of the frame being drawn
  auto draw = [&](const inspect::CpuMap& m,
                  const std::optional<std::map<uint32_t, NoiseCells>>& noise) {
    if (WantsJSON(given)) {
      PrintStatusJSON(m, noise, out);
    } else {
      if (period.count() > 0 && deps.clearScreen) out << "\033[H\033[2J";
      PrintStatusText(m, noise, out);
      if (audit) PrintAuditNotes(*audit, out);
      if (period.count() > 0 && !deps.clearScreen) out << "\n";
    }
    out.flush();
  };
  // Once: one frame with the figures since each record. With --watch: a first snapshot, then
  // after each period a frame with the figures of the interval since the snapshot before.
  std::optional<Snapshot> before;  // set under --watch alone
  for (;;) {
    if (before && !deps.pause(period)) break;
    Snapshot snap;
    if (auto err = TakeSnapshot(deps, g, ops, &snap, true)) return err;
    if (period.count() == 0 || before) {
      audit = snap.audit;
      inspect::CpuMap m;
      if (auto err = buildMap(deps, snap, &m)) return err;
      std::optional<std::map<uint32_t, NoiseCells>> noise;
      if (snap.noise && before) {
        noise = Interval(before->noise.value_or(std::vector<client::CpuNoise>{}), *snap.noise);
      } else if (snap.noise) {
        noise = SinceRecords(*snap.noise);
      }
      draw(m, noise);
    }
    if (period.count() == 0) break;
    before = std::move(snap);
  }
  return std::nullopt;
}

}  // namespace

Command StatusCommand(const IsolationDeps& deps) {
  return Command{
      .name = "status",
      .usage = "one line per CPU: online or not, the record holding it or host, the tasks "
               "allowed on it, the IRQs it serves where interrupts are steered, and where the "
               "kernel counts noise the holder's share of an isolated CPU and the switches "
               "onto it by kind since the record; totals last",
      .options = {OutputOption("one object"), watchOption()},
      .nargs = 0,
      .action = [deps](const Globals& g, const Invocation& given, std::ostream& out) {
        return status(deps, g, given, out);
      }};
}

}  // namespace tarvi::tarvictl::commands
