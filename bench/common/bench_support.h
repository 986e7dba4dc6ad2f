#pragma once

// What the benchmarks share: a population of parked helper processes, and timing.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <vector>

namespace tarvi::bench {

inline void* parkThread(void*) {
  for (;;) pause();
  return nullptr;
}

/// The body of a forked helper process: threads-1 extra threads parked in pause(), one byte
/// written to readyFd, then the main thread waits until holdFd is closed by the parent (or,
/// with holdFd -1, until it is killed). Dies with its parent.
[[noreturn]] inline void helper(int threads, int readyFd, int holdFd) {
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
  if (holdFd < 0) {
    for (;;) pause();
  }
  while (read(holdFd, &c, 1) > 0) {
  }
  _exit(0);
}

/// Forks `count` helpers of `threads` threads each and waits until all are ready. Given a hold
/// pipe, they end when the parent closes its write end; without one (-1, -1), when they are
/// killed or the bench ends. Returns their pids.
inline std::vector<pid_t> SpawnHelpers(int count, int threads, int holdRead, int holdWrite) {
  int ready[2];
  if (pipe(ready) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < count; i++) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      break;
    }
    if (pid == 0) {
      close(ready[0]);
      if (holdWrite >= 0) close(holdWrite);
      helper(threads, ready[1], holdRead);
    }
    pids.push_back(pid);
  }
  close(ready[1]);
  for (size_t got = 0; got < pids.size();) {
    char buf[256];
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(ready[0]);
  return pids;
}

/// Wall-clock seconds f takes.
template <typename F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The median; 0 for no values.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace tarvi::bench
