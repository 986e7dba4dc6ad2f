#pragma once

#include <chrono>
#include <memory>

#include "client/client.h"
#include "cmd/tarvictl/app.h"
#include "utils/error.h"
#include "utils/roots.h"

// What every command that calls the daemon shares: the connection, the call's deadline and how
// a failed connection reads.
namespace tarvi::tarvictl::commands {

/// What a timeout of zero or less stands for.
constexpr std::chrono::seconds kDefaultTimeout{60};

/// The call context of one command: its deadline lies the `timeout` option (60 seconds when it
/// is zero or less) after `now`; none when that lies beyond what the clock can hold.
client::Context AppContext(const Globals& globals,
                           std::chrono::system_clock::time_point now =
                               std::chrono::system_clock::now());

/// A connection to the daemon and the call context for the command's one call.
struct Connected {
  std::unique_ptr<client::Client> client;
  client::Context ctx;
};

/// How long connecting may wait at `now`: `limit`, or what is left before `ctx`'s deadline when
/// that is less and the `timeout` option was given above zero (zero once the deadline has passed).
std::chrono::milliseconds DialLimit(const Globals& globals, const client::Context& ctx,
                                    std::chrono::milliseconds limit,
                                    std::chrono::system_clock::time_point now);

/// Connects to the socket named by the `address` option (waiting up to `limit`, by default the
/// client library's, cut to the DialLimit of the command's timeout), then makes the call context;
/// the library's error unchanged on failure. `roots` serve the client library's cpuset lookup.
Result<Connected> NewClient(const Globals& globals,
                            std::chrono::milliseconds limit = client::kDialLimit,
                            const Roots& roots = {});

/// A failed NewClient as the command ends: "failed to get new client:%v", exit status `code`.
ExitError ConnectError(const Error& err, int code);

}  // namespace tarvi::tarvictl::commands
