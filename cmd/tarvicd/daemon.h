#pragma once

#include <memory>
#include <string>

#include "cmd/tarvicd/options.h"
#include "server/server.h"
#include "utils/error.h"

namespace tarvi::tarvicd {

class SignalRouter;

/// Nanosecond timestamps and the level from `log-level` (case-insensitive; empty keeps info).
/// An unknown level is reported on standard error directly and leaves the level at info.
void setupLog(const Options& o);

/// The start-up sequence, then the wait for a stop signal: on the first one, stops the server and
/// exits with status 0. Returns only a start-up failure (nothing made so far is undone).
Error startDaemon(const Options& o, SignalRouter& signals);

/// Who may call, from --socket-group: root alone when `group` is empty; else that group, given
/// by name or GID. "--socket-group NAME: no such group" for a name the system does not know.
Result<server::CallerPolicy> ResolveSocketGroup(const std::string& group);

/// Creates the one listener for `proto` and `addr` (a Unix socket file given the group of
/// `deps.callers`, when it has one) and builds the server on it with `deps` (whose table the
/// daemon's wiring fills from the options). A TCP listener is announced with a warning: it has
/// no authentication.
Result<std::unique_ptr<server::Server>> startServer(const Options& o, const std::string& proto,
                                                    const std::string& addr,
                                                    server::Deps deps = {});

/// Creates `path` and its missing parents with `mode`; an existing directory is left alone.
/// Errors name the path as given ("mkdir <path>: <cause>"), trailing slash included.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace tarvi::tarvicd
