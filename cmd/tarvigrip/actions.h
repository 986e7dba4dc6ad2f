#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/tarvigrip/hook_data.h"
#include "cmd/tarvigrip/policy.h"
#include "utils/error.h"
#include "utils/roots.h"

// The prestart and poststop work of the hook: ask the daemon to isolate the CPUs a container
// asks for (ISOLATION_CORES or its pod's annotation), and to give them back once it has stopped.
// The daemon is dialled only for a container that asks, so that every other container starts
// and stops at once even while the daemon is down.
namespace tarvi::tarvigrip {

/// What the actions need of one container.
struct ContainerInfo {
  std::string ContainerID;  // the full OCI state id
  std::string CPUSets;      // the CPU list asked for; empty when nothing is asked
};

/// One step of the poststop work.
using HookAction = std::function<Error(const ContainerInfo&, client::Client&)>;

/// Opens the connection to the daemon; the client is never closed (see DialDaemon).
using Dial = std::function<Result<client::Client*>()>;

/// Connects to the daemon's default socket, waiting up to a minute for it.
Result<client::Client*> DialDaemon();
/// A Dial to the daemon's default socket that waits up to `limit` for it.
Dial DialDaemonWithin(std::chrono::milliseconds limit);

/// Reads the container's request (oci::IsolationRequest) and resolves it (ResolveRequest under
/// `roots`); logs when the list differs from the cpuset CPU text, and the cpuset mems. A refused
/// request comes back as its error, with nothing logged.
Result<ContainerInfo> prepareContainerInfo(const hookData& data, const Roots& roots);

/// Asks the daemon to isolate the requested CPUs; without a request it dials nothing. A refused
/// request (CheckWithinCpuset too under `policy`) is logged before any dial; the cpuset records
/// of prepareContainerInfo follow the dial. Returns the connect error; a refused request or
/// isolation, and a failed connect under --daemon-down refuse, is logged and ends the process
/// with status 1.
Error prestartHook(const hookData& data, const Roots& roots = {}, const Dial& dial = DialDaemon,
                   const Policy& policy = {});

/// Runs the poststop actions in order for a container whose request resolves to CPUs (what
/// prestart sent, `policy` applied), dialling the daemon first; any other container dials
/// nothing. Returns the connect error or the first action's error.
Error postStopHook(const hookData& data, const Roots& roots = {}, const Dial& dial = DialDaemon,
                   const Policy& policy = {});

/// Asks the daemon to give back the container's CPUs; nothing to do when none were requested.
Error DestroyIsolationEnv(const ContainerInfo& info, client::Client& c);

}  // namespace tarvi::tarvigrip
