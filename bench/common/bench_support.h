#pragma once

// What the benchmarks share: a population of parked helper processes, and timing.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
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
