// leakcheck_bench: times the scan of `tarvictl isolation check` (inspect::FindLeaks with the
// real, read-only affinity calls) against the daemon's steady pass (one iterateAllProcesses
// over a host where nothing needs to change), both with their default worker threads, over P
// helper processes of T threads each. The two are timed back to back in every round, in
// alternating order, and the median of the per-round ratios is printed. With -x it also times
// the whole command, `tarvictl isolation check` run as a process against a stand-in daemon
// served by this program, against the steady pass, and `tarvictl isolation status` (which reads
// what check reads) against check. It first moves every task off the CPU, so
// it runs only inside the sandbox (bench/leakcheck/run.sh).
//
//   leakcheck_bench [-p processes] [-t threads-per-process] [-r rounds] [-c cpu] [-x tarvictl]

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/bench_support.h"
#include "cpus/affinity_ops.h"
#include "enforce/walk.h"
#include "inspect/leakcheck.h"
#include "testsupport/fake_daemon.h"
#include "utils/log.h"

namespace cpus = tarvi::cpus;
namespace enforce = tarvi::enforce;
namespace inspect = tarvi::inspect;

using tarvi::bench::median;
using tarvi::bench::seconds;

namespace {

struct Options {
  int processes = 2000;
  int threads = 10;
  int rounds = 15;
  uint32_t cpu = 1;
  std::string tarvictl;
};

// Runs `tarvictl -a sock isolation <command>` to its end; its exit status, or -1.
int runCtl(const std::string& tarvictl, const std::string& sock, const char* command) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(tarvictl.c_str(), tarvictl.c_str(), "-a", sock.c_str(), "isolation", command, nullptr);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool parseInt(const char* s, int* out) {
  auto [p, ec] = std::from_chars(s, s + strlen(s), *out);
  return ec == std::errc() && *p == '\0' && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-x") == 0) {
      o.tarvictl = argv[i + 1];
      continue;
    }
    int v = 0;
    if (!parseInt(argv[i + 1], &v)) {
      fprintf(stderr, "bad value %s\n", argv[i + 1]);
      return 2;
    }
    if (strcmp(argv[i], "-p") == 0 && v > 0)
      o.processes = v;
    else if (strcmp(argv[i], "-t") == 0 && v > 0)
      o.threads = v;
    else if (strcmp(argv[i], "-r") == 0 && v > 0)
      o.rounds = v;
    else if (strcmp(argv[i], "-c") == 0)
      o.cpu = static_cast<uint32_t>(v);
    else {
      fprintf(stderr, "usage: leakcheck_bench [-p processes] [-t threads] [-r rounds] [-c cpu] "
                      "[-x tarvictl]\n");
      return 2;
    }
  }
  if (getenv("TARVI_SANDBOX") == nullptr) {
    fprintf(stderr,
            "leakcheck_bench changes the CPU mask of every task it sees: run it through "
            "bench/leakcheck/run.sh (sandbox)\n");
    return 2;
  }
  tarvi::log::SetLevel(tarvi::log::Level::Error);

  cpus::SystemAffinityOps ops;
  cpus::ReadOnlyAffinity readOnly;
  cpus::cpuSet all;
  if (ops.Get(0, &all) != 0 || !all.Has(o.cpu) || cpus::cpuCount(all) < 2) {
    fprintf(stderr, "need CPU %u and one more CPU in this task's mask\n", o.cpu);
    return 2;
  }
  const cpus::cpuSet mask = cpus::MaskFromList({o.cpu});
  const int walkWorkers = cpus::WalkWorkers();
  const int checkWorkers = cpus::WalkWorkers();

  int hold[2];
  if (pipe(hold) != 0) return 1;
  std::vector<pid_t> children =
      tarvi::bench::SpawnHelpers(o.processes, o.threads, hold[0], hold[1]);
  close(hold[0]);

  // The isolated state: every task off the CPU, as after a create.
  (void)enforce::ProcessMask(ops, "/proc", mask, enforce::Direction::Remove, walkWorkers);
  auto steady = [&] {
    auto r = enforce::iterateAllProcesses(ops, "/proc", mask, enforce::Direction::Remove,
                                         walkWorkers, nullptr, enforce::Own::InPass,
                                         enforce::Split::ByProcess);
    if (r.changed != 0) fprintf(stderr, "  steady pass changed %d processes\n", r.changed);
  };
  size_t found = 0;
  auto check = [&] {
    auto r = inspect::FindLeaks(readOnly, "/proc", mask, getpid(), checkWorkers);
    found = r.Ok() ? r.Value().size() : SIZE_MAX;
  };
  printf("helpers: %zu processes x %d threads; %d walk workers, %d check workers\n",
         children.size(), o.threads, walkWorkers, checkWorkers);

  std::vector<double> tSteady, tCheck, ratios;
  bool ok = true;
  for (int r = 0; r < o.rounds; r++) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = seconds(steady);
      b = seconds(check);
    } else {
      b = seconds(check);
      a = seconds(steady);
    }
    if (found != 0) {
      printf("  round %d: the check listed %zu tasks on a clean host\n", r, found);
      ok = false;
    }
    tSteady.push_back(a);
    tCheck.push_back(b);
    ratios.push_back(b / a);
  }
  printf("%-28s %10.2f ms\n", "steady pass, median", median(tSteady) * 1e3);
  printf("%-28s %10.2f ms\n", "check scan, median", median(tCheck) * 1e3);
  printf("%-28s %10.3f (limit 1.5)\n", "check / steady, median", median(ratios));

  if (!o.tarvictl.empty()) {
    const std::string sock = "/run/leakcheck_bench.sock";
    // The one call check makes: one record holding the isolated CPU.
    tarvi::testsupport::FakeDaemon daemon;
    daemon.SetRecords({{"bench", {o.cpu}}});
    const bool serving = daemon.Serve(sock);
    std::vector<double> tCmd, tPass, cmdRatios, tStatus, statusRatios;
    for (int r = 0; r < o.rounds && serving; r++) {
      int status = 0, statusStatus = 0;
      double a = seconds(steady);
      double c = seconds([&] { status = runCtl(o.tarvictl, sock, "check"); });
      double st = seconds([&] { statusStatus = runCtl(o.tarvictl, sock, "status"); });
      if (status != 0 || statusStatus != 0) {
        printf("  round %d: tarvictl isolation check ended with %d, status with %d on a clean "
               "host\n",
               r, status, statusStatus);
        ok = false;
      }
      tPass.push_back(a);
      tCmd.push_back(c);
      cmdRatios.push_back(c / a);
      tStatus.push_back(st);
      statusRatios.push_back(st / c);
    }
    const double commandRatio = cmdRatios.empty() ? 0 : median(cmdRatios);
    printf("%-28s %10.2f ms\n", "whole command, median", tCmd.empty() ? 0 : median(tCmd) * 1e3);
    // The command adds a fixed cost (loading the RPC libraries, connecting) that no scan can
    // win back; on a small host it outweighs the pass, so it is shown, not judged.
    printf("%-28s %10.3f\n", "command / steady, median", commandRatio);
    printf("%-28s %10.2f ms\n", "status command, median",
           tStatus.empty() ? 0 : median(tStatus) * 1e3);
    printf("%-28s %10.3f\n", "status / check, median",
           statusRatios.empty() ? 0 : median(statusRatios));
  }

  // Every helper's main thread back on the CPU: the check reads those stat files too.
  for (pid_t pid : children) (void)ops.Set(pid, all);
  double withLeaks = seconds(check);
  printf("%-28s %10.2f ms, %zu tasks listed\n", "check scan, main threads out", withLeaks * 1e3,
         found);
  if (found != children.size()) ok = false;
  (void)enforce::ProcessMask(ops, "/proc", mask, enforce::Direction::GiveBack, walkWorkers);

  close(hold[1]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  printf("%s\n", ok ? "listings as expected" : "LISTING CHECK FAILED");
  return ok && median(ratios) <= 1.5 ? 0 : 1;
}
