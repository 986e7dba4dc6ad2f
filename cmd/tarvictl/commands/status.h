#pragma once

#include "cmd/tarvictl/app.h"
#include "cmd/tarvictl/commands/isolation_deps.h"

namespace tarvi::tarvictl::commands {

/// "status [--output text|json] [--watch SECONDS]": a header line, then one line per possible
/// CPU with aligned columns: cpu, online|offline, holder (the records holding it or "host"),
/// tasks, irqs ("-" where interrupts are not steered), and where the kernel counts noise, for an
/// isolated CPU, the holder's share of its time and the switches onto it by kind since the
/// record ("-" otherwise), and waiting: the tasks the holding records narrowed that wait to get
/// their own masks back ("-" for host or when the daemon's memory of them cannot be read); then
/// "total", "N/M online", "K isolated", tasks, irqs, waiting. --watch redraws every SECONDS with
/// the figures of the last interval. Status 0, 2 when it cannot tell.
Command StatusCommand(const IsolationDeps& deps);

}  // namespace tarvi::tarvictl::commands
