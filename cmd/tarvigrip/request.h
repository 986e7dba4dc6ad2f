#pragma once

#include <string>
#include <string_view>

#include "oci/oci.h"
#include "utils/error.h"
#include "utils/roots.h"

// What a container asks the hook for, read from its configuration alone: a CPU list, or the
// CPUs of its own cpuset, through its environment or its pod's annotation.
namespace tarvi::tarvigrip {

/// The request value that stands for the CPUs of the container's own cpuset.
inline constexpr std::string_view kOwnCpuset = "cpuset";

/// A cpuset request from a configuration without linux.resources.cpu.cpus.
extern const Error kErrNoCpuset;

/// The CPU list to send for `request`: the text itself, or for "cpuset" the configuration's
/// cpuset. kErrNoCpuset without a cpuset; "the container's cpuset <list> is every CPU it may ask
/// for; give the container exclusive CPUs, ..." when the cpuset equals the CPUs a container may
/// ask for (client::ReadAvailableCPUs under `roots`). Any other list goes on to the usual checks.
/// A request on a kernel with more possible CPUs than a mask holds fails with CheckCpuLimit's
/// error; no request ("") is never refused.
Result<std::string> ResolveRequest(const std::string& request, const oci::Spec& spec,
                                   const Roots& roots);

}  // namespace tarvi::tarvigrip
