#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/tarvigrip/hook_data.h"
#include "utils/error.h"

// The prestart and poststop work of the hook: ask the daemon to isolate the CPUs a container
// names in ISOLATION_CORES, and to give them back once it has stopped.
namespace tarvi::tarvigrip {

/// What the actions need of one container.
struct ContainerInfo {
  std::string ContainerID;  // the full OCI state id
  std::string CPUSets;      // ISOLATION_CORES; empty when absent or empty
};

/// One step of the poststop work.
using HookAction = std::function<Error(const ContainerInfo&, client::Client&)>;

/// Takes ISOLATION_CORES from the container's environment (an entry with exactly one "=", the
/// last such entry winning) and logs when it differs from the cpuset CPU text.
ContainerInfo prepareContainerInfo(const hookData& data);

/// Connects to the daemon and asks it to isolate the requested CPUs. Returns the connect error;
/// a refused isolation is logged and ends the process with status 1.
Error prestartHook(const hookData& data);

/// Connects to the daemon and runs the poststop actions in order; returns the first error.
Error postStopHook(const hookData& data);

/// Asks the daemon to give back the container's CPUs; nothing to do when none were requested.
Error DestroyIsolationEnv(const ContainerInfo& info, client::Client& c);

}  // namespace tarvi::tarvigrip
