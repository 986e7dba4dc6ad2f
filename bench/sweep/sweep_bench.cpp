// sweep_bench: the fast sweep step over container cgroups of the unified hierarchy, and the idle
// CPU share of the real daemon on a host full of threads. It makes cgroups named
// "system.slice/docker-tarvibench<n>.scope" under the cgroup2 mount, moves helper processes into
// them and changes the CPU mask of every task it sees, so it runs only inside the sandbox
// (bench/sweep/run.sh). Everything it made is removed at the end.
//
//   sweep_bench -b bindir [-c containers] [-t threads-per-process] [-H host-threads]
//               [-r runs] [-d idle-seconds]

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_support.h"
#include "kernel/bpf_tasks.h"
#include "enforce/walk.h"
#include "utils/container.h"
#include "plugins/cpuiso/cpuiso.h"
#include "plugins/cpuiso/cpuiso_peer.h"
#include "store/storage.h"
#include "utils/log.h"
#include "utils/cgroup_layout.h"
#include "utils/sys_error.h"

namespace cpuiso = tarvi::plugins::cpuiso;
namespace cpus = tarvi::cpus;
namespace enforce = tarvi::enforce;
using namespace std::chrono_literals;

using tarvi::bench::median;
using tarvi::bench::seconds;

namespace {

struct Options {
  std::string bin;
  int containers = 200;
  int threads = 10;
  int hostThreads = 20000;
  int runs = 41;
  int idleSeconds = 60;
};

bool parseInt(const char* s, int* out) {
  auto [p, ec] = std::from_chars(s, s + strlen(s), *out);
  return ec == std::errc() && *p == '\0' && *out > 0;
}

bool writeText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && ok;
}

// A cgroup stays busy for a moment after its last task has been reaped.
void removeCgroup(const std::string& dir) {
  for (int i = 0; i < 200 && rmdir(dir.c_str()) != 0 && errno == EBUSY; i++) {
    std::this_thread::sleep_for(10ms);
  }
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  auto stat = tarvi::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.Ok()) return -1;
  const std::string& s = stat.Value();
  size_t p = s.rfind(')');
  // After the command: state is field 3, utime field 14, stime field 15.
  std::vector<std::string> f;
  for (size_t i = p + 2; i < s.size();) {
    size_t e = s.find(' ', i);
    f.push_back(s.substr(i, e - i));
    if (e == std::string::npos) break;
    i = e + 1;
  }
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int run(const std::string& path, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fast step in-process, with the real affinity calls: discovery alone, a step that finds
// every container thread already off the CPU, and one that moves them all.
void timeFastStep(const Options& o, const std::vector<pid_t>& inContainers, bool kernel) {
  auto src = tarvi::kernel::OpenBpfTaskSource(tarvi::Roots{});
  if (kernel && !src.Ok()) {
    printf("fast step, kernel listing: not measured (%s)\n", src.Err().Message().c_str());
    return;
  }
  char runDir[] = "/tmp/sweep-bench-XXXXXX";
  if (!mkdtemp(runDir)) return;
  const tarvi::Roots roots{.run = runDir};
  mkdir((std::string(runDir) + "/tarvicd").c_str(), 0750);
  tarvi::store::Storage storage(roots);
  cpus::SystemAffinityOps ops;
  cpuiso::Cpuiso plugin({.roots = roots,
                         .ops = &ops,
                         .storage = &storage,
                         .kernel = kernel ? src.Value().get() : nullptr});
  cpuiso::CpuisoPeer peer(plugin);
  (void)plugin.Init();
  // The one record holds CPU 1; the containers are not isolated ones.
  if (plugin.CreateCPUIsolation(cpuiso::isoItem{"bench", {1}})) {
    fprintf(stderr, "create failed\n");
    return;
  }
  auto files = tarvi::ContainerTaskFiles(roots, {});
  printf("fast step (%s): %zu container thread lists\n", kernel ? "kernel listing" : "/proc",
         files.Ok() ? files.Value().size() : 0);

  std::vector<double> discover, steady, moving;
  cpus::cpuSet both = cpus::MaskFromList({0, 1});
  for (int i = 0; i < o.runs; i++) {
    discover.push_back(seconds([&] { (void)tarvi::ContainerTaskFiles(roots, {}); }));
    steady.push_back(seconds([&] { (void)peer.expelNewContainer(); }));
    for (pid_t pid : inContainers) {
      std::string dir = "/proc/" + std::to_string(pid) + "/task";
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] != '.') (void)ops.Set(atoi(e->d_name), both);
        }
        closedir(d);
      }
    }
    moving.push_back(seconds([&] { (void)peer.expelNewContainer(); }));
  }
  printf("  %-40s %9.2f ms\n", "discovery only (median)", median(discover) * 1e3);
  printf("  %-40s %9.2f ms\n", "step, threads already off (median)", median(steady) * 1e3);
  printf("  %-40s %9.2f ms\n", "step, every thread moved (median)", median(moving) * 1e3);
  (void)plugin.DestroyCPUIsolation("bench");
  std::string rm = std::string("rm -rf ") + runDir;
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", runDir);
}

// The real daemon with one record, idle for idleSeconds on this host, started with `mode`
// ("--kernel-events=on" or "=off").
void idleShare(const Options& o, const char* mode) {
  pid_t daemon = fork();
  if (daemon == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl((o.bin + "/tarvicd").c_str(), "tarvicd", mode, nullptr);
    _exit(127);
  }
  const std::string sock = "/run/tarvicd/tarvicd.sock";
  for (int i = 0; i < 300 && access(sock.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(50ms);
  mkdir("/run/runc", 0755);
  mkdir("/run/runc/bench", 0755);
  int rc = run(o.bin + "/cpuiso_call", {"-s", sock, "create", "bench", "1"});
  if (rc != 0) {
    fprintf(stderr, "cpuiso_call create failed (%d)\n", rc);
  } else {
    std::this_thread::sleep_for(6s);  // past the first 5-second pass
    double before = cpuSeconds(daemon);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double used = cpuSeconds(daemon) - before;
    printf("daemon idle (%s) over %.0f s: %.2f CPU s, %.2f%% of one CPU\n", mode, wall, used,
           100 * used / wall);
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = 0;
    if (strcmp(argv[i], "-b") == 0) {
      o.bin = argv[i + 1];
      continue;
    }
    if (!parseInt(argv[i + 1], &v)) {
      fprintf(stderr, "bad value %s\n", argv[i + 1]);
      return 2;
    }
    if (strcmp(argv[i], "-c") == 0)
      o.containers = v;
    else if (strcmp(argv[i], "-t") == 0)
      o.threads = v;
    else if (strcmp(argv[i], "-H") == 0)
      o.hostThreads = v;
    else if (strcmp(argv[i], "-r") == 0)
      o.runs = v;
    else if (strcmp(argv[i], "-d") == 0)
      o.idleSeconds = v;
    else {
      fprintf(stderr, "usage: sweep_bench -b bindir [-c n] [-t n] [-H n] [-r n] [-d s]\n");
      return 2;
    }
  }
  if (getenv("TARVI_SANDBOX") == nullptr || o.bin.empty()) {
    fprintf(stderr, "sweep_bench changes the CPU mask of every task it sees: run it through "
                    "bench/sweep/run.sh (sandbox)\n");
    return 2;
  }
  // Threads outside the sandbox show up as 0 in thread lists; their failed lookups are noise here.
  tarvi::log::SetLevel(tarvi::log::Level::Fatal);

  const std::string unified = tarvi::DetectCgroupLayout(tarvi::Roots{}).unified;
  if (unified.empty()) {
    fprintf(stderr, "no cgroup2 mount\n");
    return 2;
  }
  const std::string slice = unified + "/system.slice";
  const bool madeSlice = mkdir(slice.c_str(), 0755) == 0;
  std::vector<std::string> scopes;
  for (int i = 0; i < o.containers; i++) {
    scopes.push_back(slice + "/docker-tarvibench" + std::to_string(i) + ".scope");
    mkdir(scopes.back().c_str(), 0755);
  }

  std::vector<pid_t> inContainers = tarvi::bench::SpawnHelpers(o.containers, o.threads, -1, -1);
  for (size_t i = 0; i < inContainers.size() && i < scopes.size(); i++) {
    if (!writeText(scopes[i] + "/cgroup.procs", std::to_string(inContainers[i]))) {
      fprintf(stderr, "cannot move %d into %s\n", inContainers[i], scopes[i].c_str());
    }
  }
  const int rest = std::max(0, o.hostThreads - o.containers * o.threads) / o.threads;
  std::vector<pid_t> others = tarvi::bench::SpawnHelpers(rest, o.threads, -1, -1);
  auto load = tarvi::ReadFile("/proc/loadavg");
  printf("helpers: %zu in container cgroups + %zu outside, %d threads each; load %s",
         inContainers.size(), others.size(), o.threads, load.Ok() ? load.Value().c_str() : "?\n");

  timeFastStep(o, inContainers, false);
  timeFastStep(o, inContainers, true);
  idleShare(o, "--kernel-events=on");
  idleShare(o, "--kernel-events=off");

  for (pid_t pid : inContainers) kill(pid, SIGKILL);
  for (pid_t pid : others) kill(pid, SIGKILL);
  for (size_t i = 0; i < inContainers.size() + others.size(); i++) wait(nullptr);
  for (const auto& s : scopes) removeCgroup(s);
  if (madeSlice) removeCgroup(slice);
  return 0;
}
