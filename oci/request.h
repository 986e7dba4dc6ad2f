#pragma once

#include <string>

#include "oci/oci.h"

// What a container asks for in its configuration alone, read the same way by the hook that
// acts on it and by the daemon that audits the running containers.
namespace tarvi::oci {

/// The request as written: ISOLATION_CORES (an entry with exactly one "=", the last such entry
/// winning, an empty value included) before the annotation tarvic.io/isolation-cores. "" when
/// neither is there, and always for a pod sandbox container, whatever it carries.
std::string IsolationRequest(const Spec& spec);

/// The container's cpuset as written (linux.resources.cpu.cpus), "" when it has none.
std::string CpusetOf(const Spec& spec);

}  // namespace tarvi::oci
