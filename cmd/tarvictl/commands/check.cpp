#include "cmd/tarvictl/commands/check.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/output.h"
#include "cmd/tarvictl/commands/snapshot.h"
#include "cpus/cpu_list.h"
#include "inspect/irq_leaks.h"
#include "inspect/leakcheck.h"
#include "inspect/steer_state.h"
#include "utils/text.h"

namespace tarvi::tarvictl::commands {
namespace {

// The exit status of check when it finds leaks; 0 when clean, kCannotTell when it cannot tell.
constexpr int kLeaks = 1;

// The IRQs still delivered to the isolated CPUs, when the daemon steers interrupts (its state
// file exists while it does); none otherwise, or when that file cannot be read.
std::vector<inspect::IrqLeak> irqLeaks(const Roots& roots, const cpus::cpuSet& isolated) {
  Result<std::optional<inspect::SteerState>> steering = inspect::ReadSteerState(roots);
  if (!steering.Ok() || !steering.Value()) return {};
  return inspect::FindIrqLeaks(roots, isolated, *steering.Value());
}

std::optional<ExitError> check(const IsolationDeps& deps, const Globals& g,
                               const Invocation& given, std::ostream& out) {
  cpus::ReadOnlyAffinity real;
  cpus::AffinityOps& ops = deps.affinity ? *deps.affinity : real;
  Snapshot snap;
  if (auto err = TakeSnapshot(deps, g, ops, &snap)) return err;
  cpus::cpuSet isolated;
  for (const auto& r : snap.recs) {
    for (uint32_t c : r.cpus) isolated.Set(c);
  }
  std::vector<inspect::Leak> leaks;
  std::vector<inspect::IrqLeak> irqs;
  // With nothing isolated nothing can leak, whatever /proc holds.
  if (!isolated.Empty()) {
    if (snap.readErr) return ExitError{.message = snap.readErr.Message(), .code = kCannotTell};
    leaks = inspect::FindLeaks(ops, deps.roots.proc, snap.tasks, isolated);
    irqs = irqLeaks(deps.roots, isolated);
  }
  bool irqLeft = false;  // an IRQ the daemon's next pass has to steer
  // Running containers that asked for CPUs and hold none: the hook could not reach the daemon.
  const std::vector<client::UnisolatedContainer> unisolated =
      snap.audit ? snap.audit->unisolated : std::vector<client::UnisolatedContainer>{};
  // Tasks wholly on a record's CPUs that are not its container's, as the daemon's last pass
  // over every task left them: nothing in /proc alone tells them from the container's own.
  const std::vector<client::StrangerTask> strangers =
      snap.audit ? snap.audit->strangers : std::vector<client::StrangerTask>{};
  if (WantsJSON(given)) {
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
    for (const auto& u : unisolated) {
      doc.push_back({{"unisolated", u.containerId}, {"asked", u.asked}});
    }
    for (const auto& s : strangers) {
      doc.push_back({{"stranger", s.pid},
                     {"tid", s.tid},
                     {"comm", s.comm},
                     {"cpus", s.cpus},
                     {"holder", s.containerId},
                     {"cgroup", s.cgroup}});
    }
    out << EncodeJSON(doc) << "\n";
  } else {
    for (const auto& l : leaks) {
      out << l.pid << "\t" << l.tid << "\t" << Printable(l.comm) << "\t"
          << cpus::FormatCpuList(l.cpus) << "\n";
    }
    for (const auto& q : irqs) {
      out << "irq\t" << q.irq << "\t" << Printable(q.names) << "\t" << cpus::FormatCpuList(q.cpus)
          << "\t" << inspect::IrqStateName(q.state) << "\n";
    }
    for (const auto& u : unisolated) {
      out << "unisolated\t" << Printable(u.containerId) << "\t" << Printable(u.asked) << "\n";
    }
    for (const auto& s : strangers) {
      out << "stranger\t" << s.pid << "\t" << s.tid << "\t" << Printable(s.comm) << "\t"
          << cpus::FormatCpuList(s.cpus) << "\t" << Printable(s.containerId) << "\t"
          << Printable(s.cgroup) << "\n";
    }
  }
  out.flush();
  for (const auto& q : irqs) irqLeft = irqLeft || q.state == inspect::IrqState::Unsteered;
  if (leaks.empty() && !irqLeft && unisolated.empty() && strangers.empty()) return std::nullopt;
  return ExitError{.code = kLeaks};
}

}  // namespace

Command CheckCommand(const IsolationDeps& deps) {
  return Command{
      .name = "check",
      .usage = "list tasks of this host still allowed on isolated CPUs (status 1 when any, 2 "
               "when it cannot tell)",
      .options = {OutputOption("one array")},
      .nargs = 0,
      .action = [deps](const Globals& g, const Invocation& given, std::ostream& out) {
        return check(deps, g, given, out);
      }};
}

}  // namespace tarvi::tarvictl::commands
