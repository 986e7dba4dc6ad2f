// Latency of one node description on this machine, and how many processes one call starts.
// Usage: nodeinfo_bench [socket]  -- with a socket, also through a running tarvicd.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "plugins/nodeinfo/nodeinfo.h"
#include "utils/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 20;

// Counts the shells the plugin starts.
class countingShell : public tarvi::Shell {
 public:
  tarvi::ShellOutput Run(const std::string& command) override {
    runs++;
    return real.Run(command);
  }
  std::atomic<int> runs{0};

 private:
  tarvi::RealShell real;
};

// Processes created on the whole host so far (the "processes" line of /proc/stat).
long long forksSoFar() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long v = 0;
  while (in >> key) {
    if (key == "processes") {
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// The last PID handed out in this PID namespace; inside the sandbox only this program and its
// children take PIDs, so the difference counts the processes a call starts exactly.
long long lastPid() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  long long v = -1;
  in >> v;
  return v;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F>
std::vector<double> timeCalls(F call) {
  std::vector<double> ms;
  for (int i = 0; i < kCalls; i++) {
    auto start = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

void report(const char* what, const std::vector<double>& ms) {
  printf("%-28s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%d calls)\n", what, medianMs(ms),
         *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
         kCalls);
}

}  // namespace

int main(int argc, char** argv) {
  countingShell shell;
  tarvi::plugins::nodeinfo::Nodeinfo plugin(tarvi::Roots{}, shell);
  std::string doc = plugin.GetServerNodeInfo();  // warm the page cache
  shell.runs = 0;
  long long forks = forksSoFar();
  long long pid = lastPid();
  std::vector<double> ms = timeCalls([&] { doc = plugin.GetServerNodeInfo(); });
  forks = forksSoFar() - forks;
  pid = lastPid() - pid;
  report("in-process", ms);
  printf("shells per call              %d\n", shell.runs.load() / kCalls);
  printf("processes per call (host)    %.1f  (all forks on the host during the run / calls)\n",
         static_cast<double>(forks) / kCalls);
  printf("PIDs per call (namespace)    %.1f  (exact inside the sandbox)\n",
         static_cast<double>(pid) / kCalls);
  printf("document                     %zu bytes\n", doc.size());

  if (argc > 1) {
    auto c = tarvi::client::New(argv[1]);
    if (!c.Ok()) {
      fprintf(stderr, "connect: %s\n", c.Err().Message().c_str());
      return 1;
    }
    bool ok = true;
    ms = timeCalls([&] { ok = c.Value()->GetServerNodeInfo({}).Ok() && ok; });
    if (!ok) {
      fprintf(stderr, "a call through the daemon failed\n");
      return 1;
    }
    report("through tarvicd", ms);
  }
  return 0;
}
