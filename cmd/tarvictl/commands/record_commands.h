#pragma once

#include "cmd/tarvictl/app.h"
#include "cmd/tarvictl/commands/isolation_deps.h"

// The isolation subcommands that read and change the daemon's records, one RPC each. They fail
// with status 1: "failed to get new client:%v", or the error as the client library renders it.
namespace tarvi::tarvictl::commands {

/// "list [--output text|json]": every record, "ID<TAB>CPUs" sorted by ID.
Command ListCommand(const IsolationDeps& deps);

/// "create ID CPUS": isolates the CPU list for the container, as the hook does.
Command CreateCommand(const IsolationDeps& deps);

/// "destroy ID": gives back the container's CPUs, as the hook does.
Command DestroyCommand(const IsolationDeps& deps);

}  // namespace tarvi::tarvictl::commands
