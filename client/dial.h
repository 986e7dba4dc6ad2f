#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "utils/error.h"

namespace grpc {
class Channel;
}

namespace tarvi::client {

/// Pause between looks at a socket file that does not exist yet.
inline constexpr std::chrono::milliseconds kMissingSocketPoll{10};
/// Longest back-off between two connection attempts.
inline constexpr int kMaxReconnectBackoffMs = 3000;

/// Opens a channel to the Unix socket at `address` and blocks until it is ready. A missing
/// socket file is looked at again every 10 ms; other failures wait for the framework's back-off.
/// After `limit`: "failed to dial %q: context deadline exceeded".
Result<std::shared_ptr<grpc::Channel>> DialBlocking(const std::string& address,
                                                    std::chrono::milliseconds limit);

}  // namespace tarvi::client
