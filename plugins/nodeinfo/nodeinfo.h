#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "plugins/service.h"
#include "utils/roots.h"
#include "utils/shell.h"

namespace tarvi::plugins::nodeinfo {

class rpcService;

/// The node information plugin: answers NodeInfoAPI with a JSON description of the host's
/// CPUs, NUMA nodes, memory and huge pages, built from scratch on every call. Keeps no state
/// between calls, so calls may overlap freely.
class Nodeinfo : public plugins::Service {
 public:
  /// The daemon's plugin object, probing the real host; created on first use.
  static Nodeinfo& GetInstance();

  /// A plugin that runs its probes through `shell` and reads host files under `roots`.
  /// `shell` must outlive the plugin.
  Nodeinfo(const Roots& roots, Shell& shell);
  ~Nodeinfo() override;

  /// Logs that the plugin is initialised; prepares nothing and never fails.
  Error Init() override;
  /// "nodeinfo".
  std::string Name() override;
  /// Adds NodeInfoAPI, served by this object, to the server being built; never fails.
  Error Register(grpc::ServerBuilder& builder) override;

  /// The node description document as compact JSON (keys in byte order). Runs 7 + 7 per NUMA
  /// node shell commands one after another; never fails: probe failures become values.
  std::string GetServerNodeInfo();

 private:
  std::string generateCPUInfoDict();

  // Present for plugin state; nothing of the description needs it, so no operation takes it.
  std::shared_mutex lock;
  const std::string pluginName = "nodeinfo";
  const Roots roots;
  Shell& shell;
  std::unique_ptr<rpcService> rpc;
};

}  // namespace tarvi::plugins::nodeinfo
