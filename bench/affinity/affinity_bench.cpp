// affinity_bench: times the daemon's enforcement walk (ProcessCpus with the real affinity
// calls) against a minimal C loop that follows the same per-task protocol, over P helper
// processes of T threads each. It rewrites the CPU mask of every task it can see, so it runs
// only inside the sandbox (bench/affinity/run.sh).
//
//   affinity_bench [-p processes] [-t threads-per-process] [-r rounds] [-c cpu]

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <string>
#include <vector>

#include "bench/affinity/minimal_loop.h"
#include "plugins/cpuiso/affinity.h"
#include "utils/log.h"

namespace cpuiso = tarvi::plugins::cpuiso;

namespace {

// A steady pass is short; it is timed several times per round.
constexpr int kSteadyRepeats = 5;

struct Options {
  int processes = 2000;
  int threads = 10;
  int rounds = 5;
  uint32_t cpu = 1;
};

bool parseInt(const char* s, int* out) {
  auto [p, ec] = std::from_chars(s, s + strlen(s), *out);
  return ec == std::errc() && *p == '\0' && *out > 0;
}

void* parkThread(void*) {
  for (;;) pause();
  return nullptr;
}

// A helper process: threads-1 extra threads parked in pause(), then the main thread waits for
// the parent to close the pipe.
[[noreturn]] void helper(int threads, int readyFd, int holdFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 1; i < threads; i++) {
    pthread_t t;
    if (pthread_create(&t, &attr, parkThread, nullptr) != 0) _exit(3);
  }
  char c = 1;
  if (write(readyFd, &c, 1) != 1) _exit(4);
  while (read(holdFd, &c, 1) > 0) {
  }
  _exit(0);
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

// Checks that every task has exactly `want`; prints the first offenders.
bool verify(const cpuiso::cpuSet& want, const char* what) {
  int bad = 0;
  size_t n = 0;
  for (auto [pid, tid] : allTasks()) {
    cpuiso::cpuSet cur;
    if (syscall(SYS_sched_getaffinity, tid, sizeof cur.words, cur.words) < 0) continue;
    n++;
    if (!cpuiso::cpuEqual(cur, want)) {
      if (bad < 5) fprintf(stderr, "  %s: task %d of %d has another mask\n", what, tid, pid);
      bad++;
    }
  }
  printf("  verify %-28s %zu tasks, %d wrong\n", what, n, bad);
  return bad == 0;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

template <typename F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
    if (strcmp(argv[i], "-p") == 0)
      o.processes = v;
    else if (strcmp(argv[i], "-t") == 0)
      o.threads = v;
    else if (strcmp(argv[i], "-r") == 0)
      o.rounds = v;
    else if (strcmp(argv[i], "-c") == 0)
      o.cpu = static_cast<uint32_t>(v);
    else {
      fprintf(stderr, "usage: affinity_bench [-p processes] [-t threads] [-r rounds] [-c cpu]\n");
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

  cpuiso::SystemAffinityOps ops;
  cpuiso::cpuSet all;
  if (ops.Get(0, &all) != 0 || !all.Has(o.cpu) || cpuiso::cpuCount(all) < 2) {
    fprintf(stderr, "need CPU %u and one more CPU in this task's mask\n", o.cpu);
    return 2;
  }
  cpuiso::cpuSet removed = all;
  removed.words[o.cpu / 64] &= ~(uint64_t{1} << (o.cpu % 64));
  const cpuiso::cpuSet mask = cpuiso::MaskFromList({o.cpu});
  const std::vector<uint32_t> cpus = {o.cpu};

  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return 1;
  std::vector<pid_t> children;
  for (int i = 0; i < o.processes; i++) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      break;
    }
    if (pid == 0) {
      close(ready[0]);
      close(hold[1]);
      helper(o.threads, ready[1], hold[0]);
    }
    children.push_back(pid);
  }
  close(ready[1]);
  close(hold[0]);
  for (size_t got = 0; got < children.size();) {
    char buf[256];
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const size_t tasks = allTasks().size();
  printf("helpers: %zu processes x %d threads; %zu tasks in /proc\n", children.size(), o.threads,
         tasks);

  // Times per kind of walk: remove, steady, give back. Each round times ours and the minimal
  // loop back to back, and the steady passes alternate one by one, so that what else the
  // machine does weighs on both alike; the ratio of each pair is kept.
  std::vector<double> ours[3], minimal[3], ratios[3];
  auto walkOurs = [&](cpuiso::Direction dir) {
    return seconds([&] { (void)cpuiso::ProcessCpus(ops, "/proc", cpus, dir); });
  };
  auto walkMinimal = [&](int giveBack) {
    return seconds([&] { minimal_process_cpus("/proc", mask.words, giveBack); });
  };
  auto record = [&](int kind, double a, double b) {
    ours[kind].push_back(a);
    minimal[kind].push_back(b);
    ratios[kind].push_back(a / b);
  };
  bool ok = true;
  for (int r = 0; r < o.rounds && ok; r++) {
    // Alternate who goes first, so neither always meets a warm or a cold cache.
    const bool oursFirst = r % 2 == 0;
    double a = 0, b = 0;
    for (int who = 0; who < 2; who++) {
      if ((who == 0) == oursFirst) {
        a = walkOurs(cpuiso::Direction::Remove);
        ok = verify(removed, "after our remove") && ok;
      } else {
        b = walkMinimal(0);
        ok = verify(removed, "after minimal remove") && ok;
      }
      if (who == 0) {
        for (int i = 0; i < kSteadyRepeats; i++) {
          double sa = walkOurs(cpuiso::Direction::Remove);
          double sb = walkMinimal(0);
          record(1, sa, sb);
        }
      }
      if ((who == 0) == oursFirst) {
        ours[2].push_back(walkOurs(cpuiso::Direction::GiveBack));
        ok = verify(all, "after our give-back") && ok;
      } else {
        minimal[2].push_back(walkMinimal(1));
        ok = verify(all, "after minimal give-back") && ok;
      }
    }
    record(0, a, b);
    ratios[2].push_back(ours[2].back() / minimal[2].back());
  }

  const char* names[3] = {"remove (2 passes)", "steady (1 pass)", "give back (2 passes)"};
  // Microseconds per task in /proc, medians over the rounds, and the median of the ratios of
  // the back-to-back pairs.
  printf("%-22s %12s %12s %7s\n", "us per task", "ours", "minimal", "ratio");
  for (int i = 0; i < 3 && ok; i++) {
    const double scale = 1e6 / static_cast<double>(tasks);
    printf("%-22s %12.3f %12.3f %7.3f\n", names[i], median(ours[i]) * scale,
           median(minimal[i]) * scale, median(ratios[i]));
  }

  // Memory across 100 steady passes of the daemon's walk.
  (void)cpuiso::ProcessCpus(ops, "/proc", cpus, cpuiso::Direction::Remove);
  long before = rssKiB();
  double steady = seconds([&] {
    for (int i = 0; i < 100; i++) {
      (void)cpuiso::ProcessCpus(ops, "/proc", cpus, cpuiso::Direction::Remove);
    }
  });
  long after = rssKiB();
  printf("100 steady passes: %.3f s; RSS %ld KiB before, %ld KiB after\n", steady, before, after);
  (void)cpuiso::ProcessCpus(ops, "/proc", cpus, cpuiso::Direction::GiveBack);
  ok = verify(all, "at the end") && ok;

  close(hold[1]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  printf("%s\n", ok ? "all masks verified" : "MASK CHECK FAILED");
  return ok ? 0 : 1;
}
