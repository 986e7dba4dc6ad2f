#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>

#include "client/client.h"
#include "cmd/tarvictl/commands/noise_view.h"
#include "inspect/cpu_map.h"

// What `isolation status` prints of one CPU map: a text table or one JSON object, each CPU with
// its noise figures where the kernel counts them (`noise`, none when it does not).
namespace tarvi::tarvictl::commands {

/// A header line, one line per CPU with aligned columns (cpu, online|offline, holder, tasks,
/// irqs, share, switches by kind, waiting; "-" where a figure is absent), then the totals.
void PrintStatusText(const inspect::CpuMap& m,
                     const std::optional<std::map<uint32_t, NoiseCells>>& noise,
                     std::ostream& out);

/// One note line per record kept by hand and per running container that asked for CPUs and
/// holds no record; nothing when there is neither.
void PrintAuditNotes(const client::IsolationAudit& audit, std::ostream& out);

/// One line of JSON: {"cpus": [...], "total": {...}}, absent figures as null.
void PrintStatusJSON(const inspect::CpuMap& m,
                     const std::optional<std::map<uint32_t, NoiseCells>>& noise,
                     std::ostream& out);

}  // namespace tarvi::tarvictl::commands
