/*
 * Each figure comes from one pipeline, and failure takes one of two routes. The lscpu probes share
 * lscpuField, which trims the output and turns a failed run into "", while the numactl probes
 * share nodeSize, which passes the error on and leaves the output untrimmed. The huge-page
 * counters go through parseDecimal, so whatever is not a number ends up as 0.
 */
#include "plugins/nodeinfo/probes.h"

#include <limits>

#include "utils/text.h"

namespace tarvi::plugins::nodeinfo {
namespace {

// The lscpu probes keep nothing of a failed run, not even partial output.
std::string lscpuField(Shell& sh, const std::string& command) {
  ShellOutput res = sh.Run(command);
  if (res.err) return "";
  return TrimSpace(res.out);
}

// `what` brings its own leading space: n = 1 with " size" makes the pattern 'node 1 size', which
// cannot match a 'node 11 size' line.
Result<std::string> nodeSize(Shell& sh, int64_t n, const char* what) {
  // In a line such as "node 1 size: 100 MB" the figure is the fourth field; awk reads `$ 4` the
  // same as `$4`.
  ShellOutput res = sh.Run(std::string("numactl --hardware | grep '") + "node " +
                           std::to_string(n) + what + "' | awk '{print $ 4}' 2>/dev/null");
  if (res.err) return res.err;
  return res.out;
}

}  // namespace

int64_t parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate the magnitude as unsigned so the most negative value stays reachable.
  constexpr uint64_t kPosLimit = std::numeric_limits<int64_t>::max();
  const uint64_t limit = neg ? kPosLimit + 1 : kPosLimit;
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // The scan goes on after an overflow because a later non-digit must still turn the result into
    // 0 rather than a bound.
    if (over) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without computing it. With the positive limit and v =
    // 922337203685477580, d = 7 still fits, while d = 8 lowers the quotient to 922337203685477579
    // and sets `over`.
    if (v > (limit - d) / 10) {
      over = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (over) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// -m 1 keeps the first match only, as lscpu has further lines that contain "CPU(s)", such as the
// per-node CPU lists.
std::string getProcessNum(Shell& sh) {
  return lscpuField(sh, "lscpu | grep -m 1 -i 'cpu(s)' | awk '{print $2}' 2>/dev/null");
}

std::string getThreadPerCore(Shell& sh) {
  return lscpuField(sh, "lscpu | grep -m 1 -i 'thread(s)' | awk '{print $4}' 2>/dev/null");
}

std::string getCorePerSocket(Shell& sh) {
  return lscpuField(sh, "lscpu | grep -m 1 -i 'core(s)' | awk '{print $4}' 2>/dev/null");
}

std::string getNumaNodeNum(Shell& sh) {
  return lscpuField(sh, "lscpu | grep -m 1 -i 'numa' | awk '{print $3}' 2>/dev/null");
}

std::string getSocketNum(Shell& sh) {
  return lscpuField(sh, "lscpu | grep -m 1 -i 'socket(s)' | awk '{print $2}' 2>/dev/null");
}

bool isSkylake(Shell& sh, const Roots& roots) {
  // grep's status decides: it fails exactly when no line matched.
  return !sh.Run("cat " + roots.proc + "/cpuinfo | grep -i 'skylake' 2>/dev/null").err;
}

Result<std::string> getNodeXSizeTotal(Shell& sh, int64_t n) { return nodeSize(sh, n, " size"); }

Result<std::string> getNodeXSizeFree(Shell& sh, int64_t n) { return nodeSize(sh, n, " free"); }

hugepageCount getNodeXHugepage(Shell& sh, const Roots& roots, int64_t n, bool small) {
  const std::string dir = "cat " + roots.sys + "/devices/system/node/" + "node" +
                          std::to_string(n) + "/hugepages/hugepages-" +
                          (small ? "2048" : "1048576");
  // A missing counter (no such node or page size) fails the run; its empty output reads as 0.
  hugepageCount hp;
  // The error is not looked at, so output that came with a failed run still counts. The trim is
  // needed: parseDecimal would take the trailing newline for a non-digit and return 0.
  hp.count = parseDecimal(TrimSpace(sh.Run(dir + "kB/nr_hugepages 2>/dev/null").out));
  hp.free = parseDecimal(TrimSpace(sh.Run(dir + "kB/free_hugepages 2>/dev/null").out));
  return hp;
}

}  // namespace tarvi::plugins::nodeinfo
