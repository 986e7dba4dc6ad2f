#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.h"

namespace grpc {
class Channel;
}

namespace tarvi::client {

/// A call's deadline; none means the call may wait forever.
struct Context {
  std::optional<std::chrono::system_clock::time_point> deadline;
};

/// One connection to the daemon, used for any number of calls; never closed explicitly.
class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel) : channel(std::move(channel)) {}

  /// Validates the CPU list text and asks the daemon to isolate those CPUs for the container.
  Error CreateCPUIsolation(const Context& ctx, const std::string& containerId,
                           const std::string& cpuList);
  /// Asks the daemon to give back the container's CPUs.
  Error DestroyCPUIsolation(const Context& ctx, const std::string& containerId);
  /// The daemon's node description (JSON text).
  Result<std::string> GetServerNodeInfo(const Context& ctx);

  std::shared_ptr<grpc::Channel> channel;
};

/// Connects to the daemon's Unix socket at `socketPath`, waiting up to 60 seconds.
Result<std::unique_ptr<Client>> New(const std::string& socketPath);

}  // namespace tarvi::client
