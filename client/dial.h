#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "utils/error.h"

namespace grpc {
class Channel;
}

// Connecting to the daemon. Readiness is checked on a socket of our own, so that a hook run that
// makes no call never starts the RPC framework; the framework's channel is opened on first use.
namespace tarvi::client {

/// Pause between looks at a socket file that does not exist yet.
inline constexpr std::chrono::milliseconds kMissingSocketPoll{10};
/// Least time one connection attempt is given.
inline constexpr std::chrono::milliseconds kMinConnectTimeout{20000};
/// Longest back-off between two attempts.
inline constexpr std::chrono::milliseconds kMaxBackoff{3000};

/// One dial attempt's outcome: a connected socket, or why there is none.
struct result {
  int c = -1;
  Error err;
  bool denied = false;  // the socket refuses us (EACCES, EPERM): trying again cannot help
};

/// One connection attempt to the Unix socket named by `address` (a leading "unix://" is
/// dropped). A missing socket file is tried again every 10 ms; any other fault ends the attempt
/// (`denied` set when the socket refuses us).
/// "timeout dial <address>" once `timeout` has passed. Does not block on a full backlog.
result dialer(const std::string& address, std::chrono::milliseconds timeout);

/// Exchanges the HTTP/2 connection preface on `fd`: the daemon is ready once its SETTINGS
/// frame arrives before `deadline`.
Error awaitServerPreface(int fd, std::chrono::steady_clock::time_point deadline);

/// Blocks until the daemon at the socket path `address` answers, trying again with the RPC
/// framework's back-off (1 s, growing by 1.6 to at most 3 s, jitter 0.2; each attempt at least
/// 20 s). After `limit`: "failed to dial %q: context deadline exceeded". A socket that refuses
/// us ends the wait at once: "failed to dial %q: permission denied".
Error WaitReady(const std::string& address, std::chrono::milliseconds limit);

/// The RPC channel to the socket path `address`: no transport security, reconnect back-off
/// capped at 3 s. Connects lazily.
std::shared_ptr<grpc::Channel> OpenChannel(const std::string& address);

}  // namespace tarvi::client
