#pragma once

#include <optional>
#include <vector>

#include "client/client.h"
#include "cmd/tarvictl/app.h"
#include "cmd/tarvictl/commands/context.h"
#include "cmd/tarvictl/commands/isolation_deps.h"
#include "cpus/affinity_ops.h"
#include "inspect/leakcheck.h"
#include "utils/error.h"

// What check and status read of the host and the daemon at one moment.
namespace tarvi::tarvictl::commands {

/// The exit status of check and status when they cannot tell (no daemon, /proc unreadable).
constexpr int kCannotTell = 2;

/// The daemon's records, sorted by container ID; the client library's error on failure.
Result<std::vector<client::IsolationRecord>> SortedRecords(Connected& conn);

/// Every task's mask and the daemon's records.
struct Snapshot {
  inspect::TaskMasks tasks;
  Error readErr;  // the masks could not be read
  std::vector<client::IsolationRecord> recs;
  // The kernel's noise figures; none when the daemon does not count them or they cannot be
  // read (status shows them absent then, never as zeros).
  std::optional<std::vector<client::CpuNoise>> noise;
  // The records kept by hand and the unisolated containers; none when the daemon predates the
  // audit or it cannot be read.
  std::optional<client::IsolationAudit> audit;
};

/// The daemon's audit; none when the daemon predates it, or the client library's error.
Result<std::optional<client::IsolationAudit>> ReadAudit(Connected& conn);

/// Reads every task's mask through `ops` while the daemon is asked for its records and its
/// audit (and its noise figures when `withNoise`). Fails, with kCannotTell, when the kernel has
/// more possible CPUs than a mask holds (CheckCpuLimit) or the daemon cannot be asked; a failed
/// read is left in `readErr`. Blocks for both.
std::optional<ExitError> TakeSnapshot(const IsolationDeps& deps, const Globals& g,
                                      cpus::AffinityOps& ops, Snapshot* snap,
                                      bool withNoise = false);

}  // namespace tarvi::tarvictl::commands
