#pragma once

#include <string>

#include "utils/error.h"

namespace grpc {
class ServerBuilder;
}

namespace tarvi::plugins {

/// The contract every plugin fulfils. A plugin may also be a collection::Collector.
class Service {
 public:
  virtual ~Service() = default;
  /// Prepares the plugin to answer its RPC calls; failures are also logged by the plugin.
  virtual Error Init() = 0;
  /// The plugin's name ("cpuiso", "nodeinfo").
  virtual std::string Name() = 0;
  /// Adds the plugin's RPC service to the server being built (before serving starts).
  virtual Error Register(grpc::ServerBuilder& builder) = 0;
};

}  // namespace tarvi::plugins
