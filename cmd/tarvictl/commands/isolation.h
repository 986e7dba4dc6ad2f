#pragma once

#include "cmd/tarvictl/app.h"
#include "cmd/tarvictl/commands/isolation_deps.h"

namespace tarvi::tarvictl::commands {

/// The command "isolation" with its subcommands list, create and destroy (record_commands.h),
/// check (check.h) and status (status.h). A connection failure reads
/// "failed to get new client:%v".
Command Isolation(IsolationDeps deps = {});

}  // namespace tarvi::tarvictl::commands
