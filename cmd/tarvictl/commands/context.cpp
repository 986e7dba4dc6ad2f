#include "cmd/tarvictl/commands/context.h"

#include <algorithm>

namespace tarvi::tarvictl::commands {
namespace {

// A timeout given above zero is the whole command's, connecting included; the default one
// bounds only the call, and connecting keeps the client library's own limit.
bool boundsConnecting(const Globals& globals) {
  return globals.timeoutGiven && globals.timeout > std::chrono::nanoseconds::zero();
}

}  // namespace

client::Context AppContext(const Globals& globals, std::chrono::system_clock::time_point now) {
  auto timeout = std::chrono::duration_cast<std::chrono::system_clock::duration>(globals.timeout);
  if (globals.timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  client::Context ctx;
  // A timeout of centuries is as good as none; it must not wrap the clock around.
  if (timeout < std::chrono::system_clock::time_point::max() - now) ctx.deadline = now + timeout;
  return ctx;
}

std::chrono::milliseconds DialLimit(const Globals& globals, const client::Context& ctx,
                                    std::chrono::milliseconds limit,
                                    std::chrono::system_clock::time_point now) {
  if (!boundsConnecting(globals) || !ctx.deadline) return limit;
  if (*ctx.deadline <= now) return std::chrono::milliseconds::zero();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - now);
  return std::min(limit, left);
}

Result<Connected> NewClient(const Globals& globals, std::chrono::milliseconds limit,
                            const Roots& roots) {
  client::Context ctx = AppContext(globals);
  Result<std::unique_ptr<client::Client>> c = client::Dial(
      globals.address, DialLimit(globals, ctx, limit, std::chrono::system_clock::now()), roots);
  if (!c.Ok()) return c.Err();
  // Without a timeout of its own the command's deadline starts once connected, so a daemon slow
  // to come up does not eat into the call's default minute.
  if (!boundsConnecting(globals)) ctx = AppContext(globals);
  return Connected{.client = c.TakeValue(), .ctx = ctx};
}

ExitError ConnectError(const Error& err, int code) {
  return ExitError{.message = "failed to get new client:" + err.Message(), .code = code};
}

}  // namespace tarvi::tarvictl::commands
