/*
 * Provides a command that asks the daemon for its node description in one call and prints it, with
 * nodeinfoAction doing the work and Nodeinfo describing it.
 */
#include "cmd/tarvictl/commands/nodeinfo.h"

#include "cmd/tarvictl/commands/context.h"

namespace tarvi::tarvictl::commands {
namespace {

std::optional<ExitError> nodeinfoAction(const Globals& globals, const Invocation&,
                                        std::ostream& out) {
  Result<Connected> conn = NewClient(globals);
  // A status of -1 reaches the shell as 255, since just the low eight bits are kept.
  if (!conn.Ok()) return ConnectError(conn.Err(), -1);
  Result<std::string> node = conn.Value().client->GetServerNodeInfo(conn.Value().ctx);
  if (!node.Ok()) {
    return ExitError{.message = "failed to get server node info:" + node.Err().Message(),
                     .code = -1};
  }
  out << node.Value() << "\n";
  out.flush();
  return std::nullopt;
}

}  // namespace

Command Nodeinfo() {
  return Command{.name = "nodeinfo", .usage = "get server node info", .action = nodeinfoAction};
}

}  // namespace tarvi::tarvictl::commands
