#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "cpus/cpu_set.h"
#include "utils/error.h"
#include "utils/roots.h"

// What any create request's CPU list is held against, whoever sent it: a raw RPC caller
// skips the checks the client library makes, so the daemon makes them again.
namespace tarvi::plugins::cpuiso {

/// The host's CPUs as a create sees them.
struct HostCpus {
  std::optional<cpus::cpuSet> available;  // the CPUs the daemon hands out; none: unknown
  size_t count = cpus::kMaxCpus;          // how many CPUs the host may ever have
};

/// Reads the host's CPUs under `roots`: `available` from the root cpuset as the client reads it
/// (cpus::ReadAvailableCPUs), unknown when that cannot be read; `count` from
/// <sys>/devices/system/cpu/possible, kMaxCpus when that cannot be read.
HostCpus ReadHostCpus(const Roots& roots);

/// A list of more than `host.count` entries, refused before anything looks at them one by one:
/// "cpu list of N entries is longer than the host's M cpus".
Error CheckRequestLength(size_t entries, const HostCpus& host);

/// The fault of a create request's CPUs, or none: CheckRequestLength, then "Contain 0 core", or
/// a CPU outside `host.available` when that is known. Linear in the list.
Error CheckRequestCpus(const std::vector<uint32_t>& cpus, const HostCpus& host);

}  // namespace tarvi::plugins::cpuiso
