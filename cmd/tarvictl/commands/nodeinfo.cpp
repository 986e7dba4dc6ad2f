#include "cmd/tarvictl/commands/nodeinfo.h"

#include "cmd/tarvictl/commands/context.h"

namespace tarvi::tarvictl::commands {
namespace {

std::optional<ExitError> nodeinfoAction(const Globals& globals, const Invocation&,
                                        std::ostream& out) {
  Result<Connected> conn = NewClient(globals);
  if (!conn.Ok()) {
    return ExitError{.message = "failed to get new client:" + conn.Err().Message(), .code = -1};
  }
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

Result<Connected> NewClient(const Globals& globals, std::chrono::milliseconds limit,
                            const Roots& roots) {
  Result<std::unique_ptr<client::Client>> c = client::Dial(globals.address, limit, roots);
  if (!c.Ok()) return c.Err();
  // The deadline starts once connected: the timeout bounds the call, not the connecting.
  return Connected{.client = c.TakeValue(), .ctx = AppContext(globals)};
}

Command Nodeinfo() {
  return Command{.name = "nodeinfo", .usage = "get server node info", .action = nodeinfoAction};
}

}  // namespace tarvi::tarvictl::commands
