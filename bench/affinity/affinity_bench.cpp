// affinity_bench: times the daemon's enforcement walk (ProcessCpus with the real affinity
// calls), single-threaded and with its worker threads, against minimal C loops, over P helper
// processes of T threads each:
//   - a steady pass (nothing to change) against a loop that lists every thread and reads each
//     mask once without locking;
//   - remove and give-back against a single-threaded loop that runs the daemon's per-task
//     protocol (one read of the mask; the flags from the stat file, opened relative to the task
//     directory; the write) on every thread whose mask changes. Our remove runs the way a create's runs in the
//     daemon: its workers may use the CPU being removed until the passes are done (this
//     program's own threads leave it only then), so "remove, workers" shows the pass on every
//     CPU, the isolated one included; "workers" is one per CPU this program may use.
// Where the kernel can list the tasks (BPF), it also times a steady pass listed by the kernel
// against the same read loop, and a remove and a give-back through the real daemon (tarvicd
// beside this program, reached by tarvictl: process start, RPC and store write included)
// against that loop, the two taking turns at going first.
// With -m 1 every helper's main thread is pinned off the CPU before each remove, and a last
// section gives back once as before (the CPU added to every task lacking it) and once from the
// memory of the tasks' own masks: how many masks differ from the start after a remove and a
// give-back, the give-back's time against the old one, and the memory's file size. Every task's
// mask is verified after each phase. It rewrites the CPU mask of every task it can see, so it
// runs only inside the sandbox (bench/affinity/run.sh).
//
//   affinity_bench [-p processes] [-t threads-per-process] [-r rounds] [-c cpu] [-m 0|1]

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/common/bench_support.h"
#include "bench/affinity/minimal_loop.h"
#include "kernel/bpf_tasks.h"
#include "cpus/affinity_ops.h"
#include "enforce/own_masks.h"
#include "enforce/walk.h"
#include "utils/log.h"

namespace cpus = tarvi::cpus;
namespace enforce = tarvi::enforce;

using tarvi::bench::median;
using tarvi::bench::seconds;

namespace {

// A steady pass is short; it is timed several times per round.
constexpr int kSteadyRepeats = 5;

struct Options {
  int processes = 2000;
  int threads = 10;
  int rounds = 5;
  uint32_t cpu = 1;
  bool pinMain = false;
};

bool parseInt(const char* s, int* out) {
  auto [p, ec] = std::from_chars(s, s + strlen(s), *out);
  return ec == std::errc() && *p == '\0' && *out >= 0;
}

// Every task id under /proc, with its process.
std::vector<std::pair<pid_t, pid_t>> allTasks() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string taskDir = std::string("/proc/") + e->d_name + "/task";
    DIR* td = opendir(taskDir.c_str());
    if (!td) continue;
    while (dirent* t = readdir(td)) {
      int tid = atoi(t->d_name);
      if (tid > 0) out.emplace_back(pid, tid);
    }
    closedir(td);
  }
  closedir(proc);
  return out;
}

// Checks that every task has exactly `want`; prints the first offenders. Counts the checks
// and the tasks checked, for the summary.
int verifications = 0;
size_t tasksVerified = 0;
bool verify(const cpus::cpuSet& want, const char* what) {
  int bad = 0;
  for (auto [pid, tid] : allTasks()) {
    cpus::cpuSet cur;
    if (syscall(SYS_sched_getaffinity, tid, sizeof cur.words, cur.words) < 0) continue;
    tasksVerified++;
    if (!cpus::cpuEqual(cur, want)) {
      if (bad < 5) fprintf(stderr, "  %s: task %d of %d has another mask\n", what, tid, pid);
      bad++;
    }
  }
  verifications++;
  if (bad != 0) printf("  verify %-32s %d wrong\n", what, bad);
  return bad == 0;
}

// Every task's mask now, by task id.
std::map<pid_t, cpus::cpuSet> allMasks() {
  std::map<pid_t, cpus::cpuSet> out;
  for (auto [pid, tid] : allTasks()) {
    cpus::cpuSet cur;
    if (syscall(SYS_sched_getaffinity, tid, sizeof cur.words, cur.words) > 0) out[tid] = cur;
  }
  return out;
}

// How many tasks of `start` still running have a mask other than the one they had there.
int differing(const std::map<pid_t, cpus::cpuSet>& start) {
  int n = 0;
  for (const auto& [tid, mask] : allMasks()) {
    auto it = start.find(tid);
    if (it != start.end() && !cpus::cpuEqual(it->second, mask)) n++;
  }
  return n;
}

// Checks that every task has the mask it had at `start` (tasks started since: `all`).
bool verifyStart(const std::map<pid_t, cpus::cpuSet>& start, const cpus::cpuSet& all,
                 const char* what) {
  int bad = 0;
  for (const auto& [tid, mask] : allMasks()) {
    auto it = start.find(tid);
    tasksVerified++;
    if (!cpus::cpuEqual(it == start.end() ? all : it->second, mask)) {
      if (bad < 5) fprintf(stderr, "  %s: task %d has another mask\n", what, tid);
      bad++;
    }
  }
  verifications++;
  if (bad != 0) printf("  verify %-32s %d wrong\n", what, bad);
  return bad == 0;
}

// The directory of this program, where tarvicd and tarvictl are built too.
std::string binDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// Runs a program to its end with its output discarded; its exit status, or -1.
int runQuiet(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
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
    else if (strcmp(argv[i], "-m") == 0)
      o.pinMain = v != 0;
    else {
      fprintf(stderr,
              "usage: affinity_bench [-p processes] [-t threads] [-r rounds] [-c cpu] [-m 0|1]\n");
      return 2;
    }
  }
  if (getenv("TARVI_SANDBOX") == nullptr) {
    fprintf(stderr,
            "affinity_bench changes the CPU mask of every task it sees: run it through "
            "bench/affinity/run.sh (sandbox)\n");
    return 2;
  }
  tarvi::log::SetLevel(tarvi::log::Level::Error);

  cpus::SystemAffinityOps ops;
  cpus::cpuSet all;
  if (ops.Get(0, &all) != 0 || !all.Has(o.cpu) || cpus::cpuCount(all) < 2) {
    fprintf(stderr, "need CPU %u and one more CPU in this task's mask\n", o.cpu);
    return 2;
  }
  cpus::cpuSet removed = all;
  removed.words[o.cpu / 64] &= ~(uint64_t{1} << (o.cpu % 64));
  const cpus::cpuSet mask = cpus::MaskFromList({o.cpu});
  const int workers = cpus::WalkWorkers();

  int hold[2];
  if (pipe(hold) != 0) return 1;
  std::vector<pid_t> children =
      tarvi::bench::SpawnHelpers(o.processes, o.threads, hold[0], hold[1]);
  close(hold[0]);
  const size_t tasks = allTasks().size();
  printf("helpers: %zu processes x %d threads%s; %zu tasks in /proc; %d walk workers\n",
         children.size(), o.threads, o.pinMain ? ", main threads pinned off the CPU" : "", tasks,
         workers);

  // Before each remove: with -m, every helper's main thread already avoids the CPU.
  auto prepare = [&] {
    if (!o.pinMain) return;
    for (pid_t pid : children) (void)ops.Set(pid, removed);
  };
  enum Kind { kSteady1, kSteadyN, kRemove1, kRemoveN, kGive1, kGiveN, kKinds };
  const char* names[kKinds] = {"steady, 1 worker",  "steady, workers",   "remove, 1 worker",
                               "remove, workers",   "give back, 1 worker", "give back, workers"};
  std::vector<double> ours[kKinds], base[kKinds], ratios[kKinds];
  auto walk = [&](enforce::Direction dir, int n) {
    return seconds([&] { (void)enforce::ProcessMask(ops, "/proc", mask, dir, n); });
  };
  auto steadyPair = [&](Kind k, int n) {
    double a = seconds([&] {
      (void)enforce::iterateAllProcesses(ops, "/proc", mask, enforce::Direction::Remove, n,
                                         nullptr, enforce::Own::InPass,
                                         enforce::Split::ByProcess);
    });
    double b = seconds([&] { minimal_read_pass("/proc"); });
    ours[k].push_back(a);
    base[k].push_back(b);
    ratios[k].push_back(a / b);
  };

  bool ok = true;
  for (int r = 0; r < o.rounds && ok; r++) {
    // The baseline, then ours single-threaded, then ours with workers; each remove/give-back of
    // ours is paired with the baseline's of the same round. The order flips every round, so
    // neither always meets a warm or a cold cache.
    double bRemove = 0, bGive = 0;
    auto baseline = [&] {
      prepare();
      bRemove = seconds([&] { minimal_process_cpus("/proc", mask.words, 0); });
      ok = verify(removed, "after baseline remove") && ok;
      for (int i = 0; i < kSteadyRepeats; i++) {
        steadyPair(kSteady1, 1);
        steadyPair(kSteadyN, workers);
      }
      bGive = seconds([&] { minimal_process_cpus("/proc", mask.words, 1); });
      ok = verify(all, "after baseline give-back") && ok;
    };
    double t[kKinds] = {};
    auto oursBoth = [&] {
      prepare();
      t[kRemove1] = walk(enforce::Direction::Remove, 1);
      ok = verify(removed, "after our remove, 1 worker") && ok;
      t[kGive1] = walk(enforce::Direction::GiveBack, 1);
      ok = verify(all, "after our give-back, 1 worker") && ok;
      prepare();
      t[kRemoveN] = walk(enforce::Direction::Remove, workers);
      ok = verify(removed, "after our remove, workers") && ok;
      t[kGiveN] = walk(enforce::Direction::GiveBack, workers);
      ok = verify(all, "after our give-back, workers") && ok;
    };
    if (r % 2 == 0) {
      baseline();
      oursBoth();
    } else {
      oursBoth();
      baseline();
    }
    for (Kind k : {kRemove1, kRemoveN}) {
      ours[k].push_back(t[k]);
      base[k].push_back(bRemove);
      ratios[k].push_back(t[k] / bRemove);
    }
    for (Kind k : {kGive1, kGiveN}) {
      ours[k].push_back(t[k]);
      base[k].push_back(bGive);
      ratios[k].push_back(t[k] / bGive);
    }
  }

  // Microseconds per task in /proc, medians over the rounds, and the median of the ratios of
  // the pairs measured back to back.
  printf("%-22s %12s %12s %7s\n", "us per task", "ours", "baseline", "ratio");
  for (int k = 0; k < kKinds && ok; k++) {
    const double scale = 1e6 / static_cast<double>(tasks);
    printf("%-22s %12.3f %12.3f %7.3f\n", names[k], median(ours[k]) * scale,
           median(base[k]) * scale, median(ratios[k]));
  }

  // With the kernel listing the tasks.
  auto kernel = tarvi::kernel::OpenBpfTaskSource(tarvi::Roots{});
  if (!kernel.Ok()) {
    printf("kernel listing: not measured (%s)\n", kernel.Err().Message().c_str());
  } else if (ok) {
    auto& src = *kernel.Value();
    std::vector<double> kSteady, kRemove, kGive;
    auto listedPass = [&] {
      auto listed = src.HostTasks(mask, tarvi::kernel::Listing::Remove);
      if (listed.Ok()) {
        (void)enforce::visitListedTasks(ops, "/proc", listed.Value(), mask,
                                       enforce::Direction::Remove, workers);
      }
    };
    const std::string bin = binDir();
    const std::string cpuText = std::to_string(o.cpu);
    mkdir("/run/runc", 0755);
    mkdir("/run/runc/bench", 0755);
    pid_t daemon = fork();
    if (daemon == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl((bin + "/tarvicd").c_str(), "tarvicd", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300 && access("/run/tarvicd/tarvicd.sock", F_OK) != 0; i++) usleep(50000);
    const std::string ctl = bin + "/tarvictl";
    std::vector<double> dRemoveUs, dGiveUs, bRemoveUs, bGiveUs;
    const double perTask = 1e6 / static_cast<double>(tasks);
    for (int r = 0; r < o.rounds && ok; r++) {
      // The loop and the daemon take turns at going first, as above.
      double bRemove = 0, bGive = 0, dRemove = 0, dGive = 0;
      auto baselineRound = [&] {
        prepare();
        bRemove = seconds([&] { minimal_process_cpus("/proc", mask.words, 0); });
        ok = verify(removed, "after baseline remove") && ok;
        for (int i = 0; i < kSteadyRepeats; i++) {
          double a = seconds(listedPass);
          double b = seconds([&] { minimal_read_pass("/proc"); });
          kSteady.push_back(a / b);
        }
        bGive = seconds([&] { minimal_process_cpus("/proc", mask.words, 1); });
        ok = verify(all, "after baseline give-back") && ok;
      };
      auto daemonRound = [&] {
        prepare();
        const std::map<pid_t, cpus::cpuSet> start = allMasks();
        int rc = 0;
        dRemove = seconds([&] { rc = runQuiet({ctl, "isolation", "create", "bench", cpuText}); });
        ok = rc == 0 && verify(removed, "after the daemon's remove") && ok;
        dGive = seconds([&] { rc = runQuiet({ctl, "isolation", "destroy", "bench"}); });
        // The daemon gives each task its own mask back: pinned main threads keep their pins.
        ok = rc == 0 && verifyStart(start, all, "after the daemon's give-back") && ok;
      };
      if (r % 2 == 0) {
        baselineRound();
        daemonRound();
      } else {
        daemonRound();
        baselineRound();
      }
      kRemove.push_back(dRemove / bRemove);
      kGive.push_back(dGive / bGive);
      dRemoveUs.push_back(dRemove * perTask);
      dGiveUs.push_back(dGive * perTask);
      bRemoveUs.push_back(bRemove * perTask);
      bGiveUs.push_back(bGive * perTask);
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    printf("%-40s %7s %10s %10s\n", "with the kernel listing (medians)", "ratio", "us/task",
           "loop us");
    printf("%-40s %7.3f\n", "steady pass vs read loop", median(kSteady));
    printf("%-40s %7.3f %10.3f %10.3f\n", "remove by tarvictl vs loop", median(kRemove),
           median(dRemoveUs), median(bRemoveUs));
    printf("%-40s %7.3f %10.3f %10.3f\n", "give back by tarvictl vs loop", median(kGive),
           median(dGiveUs), median(bGiveUs));
  }

  // Memory across 100 steady passes of the daemon's walk.
  prepare();
  (void)enforce::ProcessMask(ops, "/proc", mask, enforce::Direction::Remove, workers);
  long before = rssKiB();
  double steady = seconds([&] {
    for (int i = 0; i < 100; i++) {
      (void)enforce::ProcessMask(ops, "/proc", mask, enforce::Direction::Remove, workers);
    }
  });
  long after = rssKiB();
  printf("100 steady passes: %.3f s; RSS %ld KiB before, %ld KiB after\n", steady, before, after);
  ok = verify(removed, "after 100 steady passes") && ok;
  (void)enforce::ProcessMask(ops, "/proc", mask, enforce::Direction::GiveBack, workers);
  ok = verify(all, "at the end") && ok;

  if (o.pinMain && ok) {
    // The give-back as before against the one from the memory, in the same rounds.
    std::vector<double> before, exact, ratio;
    std::vector<int> differBefore, differExact;
    size_t fileSize = 0, remembered = 0;
    auto passes = [&](enforce::Direction dir, enforce::OwnMasks* memory) {
      for (int pass = 0; pass < enforce::kMaxPasses; pass++) {
        if (enforce::iterateAllProcesses(ops, "/proc", mask, dir, workers, memory).changed == 0) {
          break;
        }
      }
    };
    char dir[] = "/tmp/affinity-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string file = std::string(dir) + "/masks.json";
    for (int r = 0; r < o.rounds && ok; r++) {
      prepare();
      std::map<pid_t, cpus::cpuSet> start = allMasks();
      passes(enforce::Direction::Remove, nullptr);
      double a = seconds([&] { passes(enforce::Direction::GiveBack, nullptr); });
      differBefore.push_back(differing(start));
      ok = verify(all, "after the give-back as before") && ok;

      prepare();
      start = allMasks();
      enforce::OwnMasks memory(file);
      memory.Taken(mask, enforce::BootTicksNow());
      passes(enforce::Direction::Remove, &memory);
      memory.Settled(mask);
      ok = verify(removed, "after the remembered remove") && ok;
      (void)memory.Save();
      struct stat st;
      if (stat(file.c_str(), &st) == 0) fileSize = static_cast<size_t>(st.st_size);
      remembered = memory.Snapshot().tasks.size();
      double b = seconds([&] {
        passes(enforce::Direction::GiveBack, &memory);
        memory.Released(mask);
      });
      differExact.push_back(differing(start));
      ok = verifyStart(start, all, "after the give-back from the memory") && ok;
      before.push_back(a);
      exact.push_back(b);
      ratio.push_back(b / a);
    }
    unlink(file.c_str());
    rmdir(dir);
    auto medianInt = [](std::vector<int> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0 : v[v.size() / 2];
    };
    printf("pinned main threads: masks differing from the start after remove + give-back: "
           "%d as before, %d from the memory\n",
           medianInt(differBefore), medianInt(differExact));
    printf("give-back from the memory vs as before: %.3f s vs %.3f s, median ratio %.3f\n",
           median(exact), median(before), median(ratio));
    printf("memory of %zu narrowed tasks (%zu tasks in /proc): %zu bytes (%.1f KiB)\n",
           remembered, tasks, fileSize, static_cast<double>(fileSize) / 1024);
  }

  close(hold[1]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  printf("%d mask checks over %zu task masks: %s\n", verifications, tasksVerified,
         ok ? "0 wrong" : "MASK CHECK FAILED");
  return ok ? 0 : 1;
}
