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

}  // namespace tarvi::tarvictl::commands
