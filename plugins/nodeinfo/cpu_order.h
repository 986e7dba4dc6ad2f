#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/roots.h"
#include "utils/shell.h"

// Logical CPUs read from /proc/cpuinfo, ordered so that the hardware threads of one physical
// core sit next to each other, and cut into one group per core for each NUMA node.
namespace tarvi::plugins::nodeinfo {

/// The identifiers of one logical CPU. The fields are filled by position within each group of
/// three values (see parseCPUIDs), not by the labels of the cpuinfo lines.
struct cpuIDInfo {
  int64_t processor = 0;
  int64_t physical = 0;
  int64_t core = 0;
  bool operator==(const cpuIDInfo&) const = default;
};

/// The sort order of cpuIDInfo lists: by core, then physical, then processor.
struct byCore {
  bool operator()(const cpuIDInfo& a, const cpuIDInfo& b) const;
};

/// Records from the output of the cpuinfo pipeline: one value per line, taken three lines at a
/// time as processor, core, physical; an incomplete last group of lines is dropped. Unsorted.
std::vector<cpuIDInfo> parseCPUIDs(std::string_view out);
/// The CPU numbers of numactl's node line as printed one per line by the node pipeline.
std::vector<int64_t> parseNodeCPUs(std::string_view out);

/// Every logical CPU of the host from <proc>/cpuinfo, sorted by byCore. A failed run is logged
/// ("cat /proc/cpuinfo failed:%v") and its output used as it is.
std::vector<cpuIDInfo> getCPUListBySort(Shell& sh, const Roots& roots);
/// Node n's CPUs from numactl, grouped by physical core in `sorted` order. CPUs that `sorted`
/// lacks are left out; a node without any CPU gives no groups. A failed run is logged
/// ("numactl failed:%v") and its output used as it is.
std::vector<std::vector<int64_t>> getNodeXCpus(Shell& sh, const std::vector<cpuIDInfo>& sorted,
                                               int64_t n);
/// Index of the first element equal to x, or -1.
int findXInArr(int64_t x, const std::vector<int64_t>& arr);
/// Processor numbers of consecutive records with the same (core, physical) pair, one group per
/// pair in input order. An empty input gives no groups.
std::vector<std::vector<int64_t>> splitCPUListBYSocketAndCore(
    const std::vector<cpuIDInfo>& records);

}  // namespace tarvi::plugins::nodeinfo
