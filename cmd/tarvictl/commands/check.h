#pragma once

#include "cmd/tarvictl/app.h"
#include "cmd/tarvictl/commands/isolation_deps.h"

namespace tarvi::tarvictl::commands {

/// "check [--output text|json]": tasks still allowed on isolated CPUs, one per line as
/// "pid<TAB>tid<TAB>comm<TAB>CPUs"; where the daemon steers interrupts, then IRQs still
/// delivered to them as "irq<TAB>N<TAB>names<TAB>CPUs<TAB>state"; then the daemon's unisolated
/// containers and its strangers, as
/// "stranger<TAB>pid<TAB>tid<TAB>comm<TAB>CPUs<TAB>container<TAB>cgroup". Status 0 none, 1 some
/// (an IRQ only when unsteered), 2 cannot tell (no daemon, /proc unreadable).
Command CheckCommand(const IsolationDeps& deps);

}  // namespace tarvi::tarvictl::commands
