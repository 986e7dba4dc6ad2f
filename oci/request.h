#pragma once

#include <string>
#include <string_view>

#include "oci/oci.h"

// What a container asks for in its configuration alone, read the same way by the hook that
// acts on it and by the daemon that audits the running containers.
namespace tarvi::oci {

/// The request as written: ISOLATION_CORES (an entry with exactly one "=", the last such entry
/// winning, an empty value included) before the annotation tarvic.io/isolation-cores. "" when
/// neither is there, and always for a pod sandbox container, whatever it carries.
std::string IsolationRequest(const Spec& spec);

/// The file name of the isolation hook's program.
inline constexpr std::string_view kHookProgram = "tarvigrip";

/// True when the configuration text runs the isolation hook before the container starts: an
/// entry of hooks.prestart or hooks.createRuntime whose path, or whose first argument, has the
/// file name kHookProgram. False for a text that is not a JSON object or lists no such entry.
bool RunsIsolationHook(std::string_view config);

/// The container's cpuset as written (linux.resources.cpu.cpus), "" when it has none.
std::string CpusetOf(const Spec& spec);

}  // namespace tarvi::oci
