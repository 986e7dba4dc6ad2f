#include "cmd/tarvictl/commands/snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "cpus/possible.h"
#include "cpus/workers.h"
#include "utils/threads.h"

namespace tarvi::tarvictl::commands {

Result<std::vector<client::IsolationRecord>> SortedRecords(Connected& conn) {
  Result<std::vector<client::IsolationRecord>> r = conn.client->GetCPUIsolationInfo(conn.ctx);
  if (r.Ok()) {
    std::sort(r.Value().begin(), r.Value().end(),
              [](const auto& a, const auto& b) { return a.containerId < b.containerId; });
  }
  return r;
}

Result<std::optional<client::IsolationAudit>> ReadAudit(Connected& conn) {
  return conn.client->GetCPUIsolationAudit(conn.ctx);
}

// The two take about as long as a steady pass of the daemon together, not one after the other.
std::optional<ExitError> TakeSnapshot(const IsolationDeps& deps, const Globals& g,
                                      cpus::AffinityOps& ops, Snapshot* snap, bool withNoise) {
  // Masks narrower than the kernel's CPU ids cannot be read at all: every task would pass for
  // one that leaks nothing.
  if (Error err = cpus::CheckCpuLimit(deps.roots, "tarvictl"); err) {
    return ExitError{.message = err.Message(), .code = kCannotTell};
  }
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
  if (!conn.Ok()) return ConnectError(conn.Err(), kCannotTell);
  auto recs = SortedRecords(conn.Value());
  if (!recs.Ok()) return ExitError{.message = recs.Err().Message(), .code = kCannotTell};
  snap->recs = recs.TakeValue();
  if (auto audit = ReadAudit(conn.Value()); audit.Ok()) snap->audit = audit.TakeValue();
  if (withNoise) {
    auto noise = conn.Value().client->GetCPUNoise(conn.Value().ctx);
    if (noise.Ok()) snap->noise = noise.TakeValue();
  }
  return std::nullopt;
}

}  // namespace tarvi::tarvictl::commands
