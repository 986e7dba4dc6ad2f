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

/// Creates the one listener for `proto` and `addr` and builds the server on it with `deps`.
Result<std::unique_ptr<server::Server>> startServer(const Options& o, const std::string& proto,
                                                    const std::string& addr,
                                                    server::Deps deps = {});

/// With `metrics-listen` set: makes the metrics, hands them to the isolation plugin and serves
/// them, and returns the server dependency that counts RPC calls. Without it: no dependency.
/// Fails with "can't serve metrics on %s: %v".
Result<server::Deps> startMetrics(const Options& o);

/// With `isolate-irqs` (and the cpuiso plugin): hands the isolation plugin the steering of
/// interrupts on the real /proc, /sys and /run.
void startIrqSteering(const Options& o);

/// Creates `path` and its missing parents with `mode`; an existing directory is left alone.
/// Errors name the path as given ("mkdir <path>: <cause>"), trailing slash included.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace tarvi::tarvicd
