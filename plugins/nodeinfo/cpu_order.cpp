#include "plugins/nodeinfo/cpu_order.h"

#include <algorithm>
#include <string>

#include "plugins/nodeinfo/probes.h"
#include "utils/log.h"

namespace tarvi::plugins::nodeinfo {

bool byCore::operator()(const cpuIDInfo& a, const cpuIDInfo& b) const {
  if (a.core != b.core) return a.core < b.core;
  if (a.physical != b.physical) return a.physical < b.physical;
  return a.processor < b.processor;
}

std::vector<cpuIDInfo> parseCPUIDs(std::string_view out) {
  // x86 kernels list "physical id" before "core id" in each block, so `core` ends up holding
  // the socket and `physical` the core; the order below relies only on the positions.
  std::vector<cpuIDInfo> list;
  int64_t processor = 0;
  int64_t second = 0;
  size_t i = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    // Only whole lines count: the empty rest after the final line end never completes a
    // group, so an incomplete last group of lines is always dropped.
    int64_t v = parseDecimal(out.substr(start, end - start));
    switch (i % 3) {
      case 0: processor = v; break;
      case 1: second = v; break;
      default: list.push_back({.processor = processor, .physical = v, .core = second}); break;
    }
    i++;
    start = end + 1;
  }
  return list;
}

std::vector<int64_t> parseNodeCPUs(std::string_view out) {
  std::vector<int64_t> cpus;
  size_t start = 0;
  // Every piece but the one after the last line end.
  for (size_t end = out.find('\n'); end != std::string_view::npos; end = out.find('\n', start)) {
    cpus.push_back(parseDecimal(out.substr(start, end - start)));
    start = end + 1;
  }
  return cpus;
}

std::vector<cpuIDInfo> getCPUListBySort(Shell& sh, const Roots& roots) {
  ShellOutput res = sh.Run("cat " + roots.proc +
                           "/cpuinfo | grep -E '^processor|^core id|^physical id'  | "
                           "awk '{print $NF}' 2>/dev/null");
  if (res.err) log::Errorf("cat /proc/cpuinfo failed:%s", res.err.Message().c_str());
  std::vector<cpuIDInfo> list = parseCPUIDs(res.out);
  std::sort(list.begin(), list.end(), byCore{});
  return list;
}

std::vector<std::vector<int64_t>> getNodeXCpus(Shell& sh, const std::vector<cpuIDInfo>& sorted,
                                               int64_t n) {
  ShellOutput res = sh.Run("numactl --hardware | grep 'node " + std::to_string(n) +
                           " cpus' | awk '{for(i=4;i<=NF;i++)print $i}'");
  if (res.err) log::Errorf("numactl failed:%s", res.err.Message().c_str());
  std::vector<int64_t> cpus = parseNodeCPUs(res.out);
  std::vector<cpuIDInfo> kept;
  for (const cpuIDInfo& c : sorted) {
    if (findXInArr(c.processor, cpus) != -1) kept.push_back(c);
  }
  return splitCPUListBYSocketAndCore(kept);
}

int findXInArr(int64_t x, const std::vector<int64_t>& arr) {
  for (size_t i = 0; i < arr.size(); i++) {
    if (arr[i] == x) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::vector<int64_t>> splitCPUListBYSocketAndCore(
    const std::vector<cpuIDInfo>& records) {
  std::vector<std::vector<int64_t>> groups;
  // A node with no CPU (memory-only, unnumbered, or no numactl) has no first record to start
  // from; it simply has no groups.
  if (records.empty()) return groups;
  int64_t core = records[0].core;
  int64_t physical = records[0].physical;
  std::vector<int64_t> current;
  for (const cpuIDInfo& r : records) {
    if (r.core != core || r.physical != physical) {
      groups.push_back(std::move(current));
      current.clear();
      core = r.core;
      physical = r.physical;
    }
    current.push_back(r.processor);
  }
  groups.push_back(std::move(current));
  return groups;
}

}  // namespace tarvi::plugins::nodeinfo
