#pragma once

#include <memory>

#include "client/client.h"
#include "cmd/tarvictl/app.h"
#include "utils/error.h"

namespace tarvi::tarvictl::commands {

/// A connection to the daemon and the call context for the command's one call.
struct Connected {
  std::unique_ptr<client::Client> client;
  client::Context ctx;
};

/// Connects to the socket named by the `address` option (waiting up to `limit`, by default the
/// client library's), then makes the call context; the library's error unchanged on failure.
/// `roots` serve the client library's cpuset lookup.
Result<Connected> NewClient(const Globals& globals,
                            std::chrono::milliseconds limit = client::kDialLimit,
                            const Roots& roots = {});

/// The command "nodeinfo": prints the daemon's node description and a line end. Fails with
/// status 255 and "failed to get new client:%v" or "failed to get server node info:%v".
Command Nodeinfo();

}  // namespace tarvi::tarvictl::commands
