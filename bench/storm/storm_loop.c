// A storm of affinity calls: `storm_loop SECONDS PROCESSES THREADS ISOLATED_CPU wide|narrow`
// runs THREADS threads in each of PROCESSES processes, each setting its own mask in a loop (to
// every CPU when wide, to every CPU but ISOLATED_CPU when narrow: the same load without an
// escape) and counting its iterations and those that ran on ISOLATED_CPU. Prints one line,
// "ITERATIONS ON_ISOLATED", the sums over every thread.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct counts {
  uint64_t iterations;
  uint64_t onIsolated;
};

static double seconds;
static int isolated;
static cpu_set_t mask;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* loop(void* arg) {
  struct counts* c = arg;
  const double end = now() + seconds;
  while (now() < end) {
    sched_setaffinity(0, sizeof mask, &mask);
    c->iterations++;
    if (sched_getcpu() == isolated) c->onIsolated++;
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s SECONDS PROCESSES THREADS ISOLATED_CPU wide|narrow\n", argv[0]);
    return 2;
  }
  seconds = atof(argv[1]);
  const int procs = atoi(argv[2]), threads = atoi(argv[3]);
  isolated = atoi(argv[4]);
  const long ncpu = sysconf(_SC_NPROCESSORS_CONF);
  CPU_ZERO(&mask);
  for (long i = 0; i < ncpu; i++) CPU_SET(i, &mask);
  if (strcmp(argv[5], "narrow") == 0) CPU_CLR(isolated, &mask);
  // Shared with the children: one slot a thread.
  struct counts* all = mmap(NULL, sizeof(struct counts) * procs * threads, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (all == MAP_FAILED) return 1;
  memset(all, 0, sizeof(struct counts) * procs * threads);
  for (int p = 0; p < procs; p++) {
    if (fork() != 0) continue;
    pthread_t tids[threads];
    for (int t = 0; t < threads; t++) pthread_create(&tids[t], NULL, loop, &all[p * threads + t]);
    for (int t = 0; t < threads; t++) pthread_join(tids[t], NULL);
    _exit(0);
  }
  while (wait(NULL) > 0) {
  }
  uint64_t n = 0, on = 0;
  for (int i = 0; i < procs * threads; i++) {
    n += all[i].iterations;
    on += all[i].onIsolated;
  }
  printf("%llu %llu\n", (unsigned long long)n, (unsigned long long)on);
  return 0;
}
