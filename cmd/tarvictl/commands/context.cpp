#include "cmd/tarvictl/commands/context.h"

namespace tarvi::tarvictl::commands {

client::Context AppContext(const Globals& globals, std::chrono::system_clock::time_point now) {
  auto timeout = std::chrono::duration_cast<std::chrono::system_clock::duration>(globals.timeout);
  if (globals.timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  client::Context ctx;
  // A timeout of centuries is as good as none; it must not wrap the clock around.
  if (timeout < std::chrono::system_clock::time_point::max() - now) ctx.deadline = now + timeout;
  return ctx;
}

Result<Connected> NewClient(const Globals& globals, std::chrono::milliseconds limit,
                            const Roots& roots) {
  Result<std::unique_ptr<client::Client>> c = client::Dial(globals.address, limit, roots);
  if (!c.Ok()) return c.Err();
  // The deadline starts once connected: the timeout bounds the call, not the connecting.
  return Connected{.client = c.TakeValue(), .ctx = AppContext(globals)};
}

ExitError ConnectError(const Error& err, int code) {
  return ExitError{.message = "failed to get new client:" + err.Message(), .code = code};
}

}  // namespace tarvi::tarvictl::commands
