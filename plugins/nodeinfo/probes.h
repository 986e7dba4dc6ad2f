#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/roots.h"
#include "utils/shell.h"

// The host's topology figures, each learnt by one small shell pipeline over lscpu, numactl,
// /proc/cpuinfo and the huge-page counters under /sys. Every call runs its commands anew and a
// failure always becomes a value; nothing here logs.
namespace tarvi::plugins::nodeinfo {

/// A signed decimal integer ("+" or "-" allowed): 0 when `s` is not one, the nearest bound of
/// the 64-bit range when it lies beyond it.
int64_t parseDecimal(std::string_view s);

/// Logical CPUs as lscpu counts them; "" when the run fails or nothing matched.
std::string getProcessNum(Shell& sh);
/// Threads per core as lscpu reports them; "" on failure.
std::string getThreadPerCore(Shell& sh);
/// Cores per socket as lscpu reports them; "" on failure.
std::string getCorePerSocket(Shell& sh);
/// NUMA nodes as lscpu reports them; "" on failure.
std::string getNumaNodeNum(Shell& sh);
/// Sockets as lscpu reports them; "" on failure.
std::string getSocketNum(Shell& sh);
/// Whether some line of <proc>/cpuinfo mentions skylake (any letter case); false on failure.
bool isSkylake(Shell& sh, const Roots& roots);

/// Node n's memory size in MiB as numactl prints it (untrimmed, "" when numactl prints no such
/// line); the run's error when it fails.
Result<std::string> getNodeXSizeTotal(Shell& sh, int64_t n);
/// Node n's free memory in MiB, as getNodeXSizeTotal.
Result<std::string> getNodeXSizeFree(Shell& sh, int64_t n);

/// Huge pages of one size on one node.
struct hugepageCount {
  int64_t count = 0;  // reserved
  int64_t free = 0;   // not in use
};
/// Node n's 2 MiB (small) or 1 GiB huge pages; a missing or unreadable counter reads as 0.
hugepageCount getNodeXHugepage(Shell& sh, const Roots& roots, int64_t n, bool small);

}  // namespace tarvi::plugins::nodeinfo
