/*
 * Assembles the isolation command from its five subcommands, handing each the same deps. The
 * command gets no action of its own, so the work lies in the subcommands.
 */
#include "cmd/tarvictl/commands/isolation.h"

#include "cmd/tarvictl/commands/check.h"
#include "cmd/tarvictl/commands/record_commands.h"
#include "cmd/tarvictl/commands/status.h"

namespace tarvi::tarvictl::commands {

Command Isolation(IsolationDeps deps) {
  return Command{.name = "isolation",
                 .usage = "see, repair and check the CPU isolation records",
                 .subcommands = {ListCommand(deps), CreateCommand(deps), DestroyCommand(deps),
                                 CheckCommand(deps), StatusCommand(deps)}};
}

}  // namespace tarvi::tarvictl::commands
