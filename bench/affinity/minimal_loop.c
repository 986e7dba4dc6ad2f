#define _GNU_SOURCE
#include "bench/affinity/minimal_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NOSETAFFINITY 0x04000000ULL

static int parse_id(const char* s) {
  if (*s == 0) return -1;
  long v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return -1;
    v = v * 10 + (*s - '0');
    if (v > 0x7fffffff) return -1;
  }
  return (int)v;
}

/* The new mask; 0 when it would be empty or unchanged. */
static int next_mask(const uint64_t cur[16], const uint64_t mask[16], int give_back,
                     uint64_t next[16]) {
  int count = 0, same = 1;
  for (int i = 0; i < 16; i++) {
    next[i] = give_back ? cur[i] | mask[i] : cur[i] & ~mask[i];
    count += __builtin_popcountll(next[i]);
    same = same && next[i] == cur[i];
  }
  return count != 0 && !same;
}

/* The flags of the task whose stat file dirfd/name is; -1 when it cannot be read. */
static long long task_flags(int dirfd, const char* name) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[2048];
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) return -1;
  line[n] = 0;
  char* p = strrchr(line, ')');
  if (!p) return -1;
  /* state ppid pgrp session tty tpgid flags */
  char* tok = strtok(p + 1, " ");
  for (int i = 0; tok && i < 6; i++) tok = strtok(NULL, " ");
  if (!tok) return -1;
  char* end;
  unsigned long long flags = strtoull(tok, &end, 10);
  if (end == tok || (*end != 0 && *end != ' ')) return -1;
  return (long long)(flags & 0x7fffffffffffffffULL);
}

static char dents[16384];
static char tdents[16384];

/* Calls visit(task_dir_fd, tid, ...) for every thread of every process; returns the sum of what
   the visits returned, or -1 when proc cannot be read. */
typedef int (*visit_fn)(int task_dir, int tid, const char* name, const uint64_t mask[16],
                        int give_back);

static int walk(const char* proc, visit_fn visit, const uint64_t mask[16], int give_back) {
  static int* pids;
  static size_t cap;
  int fd = open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t npids = 0;
  for (;;) {
    ssize_t n = getdents64(fd, dents, sizeof dents);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      struct dirent64* d = (struct dirent64*)(dents + off);
      off += d->d_reclen;
      int id = parse_id(d->d_name);
      if (id < 0) continue;
      if (npids == cap) {
        cap = cap ? cap * 2 : 4096;
        pids = realloc(pids, cap * sizeof *pids);
      }
      pids[npids++] = id;
    }
  }
  close(fd);

  int total = 0;
  char path[4096];
  for (size_t i = 0; i < npids; i++) {
    int pid = pids[i];
    snprintf(path, sizeof path, "%s/%d/task", proc, pid);
    int tfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tfd < 0) continue;
    for (;;) {
      ssize_t n = getdents64(tfd, tdents, sizeof tdents);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        struct dirent64* d = (struct dirent64*)(tdents + off);
        off += d->d_reclen;
        int tid = parse_id(d->d_name);
        if (tid >= 0) total += visit(tfd, tid, d->d_name, mask, give_back);
      }
    }
    close(tfd);
  }
  return total;
}

static int read_only(int task_dir, int tid, const char* name, const uint64_t mask[16],
                     int give_back) {
  (void)task_dir, (void)name, (void)mask, (void)give_back;
  uint64_t cur[16] = {0};
  return syscall(SYS_sched_getaffinity, tid, sizeof cur, cur) >= 0;
}

/* The protocol on one task: one read of the mask; for a task whose mask would change, its
   flags from a fresh open of its stat file, then the write. Returns 1 when it was attempted. */
static int update(int task_dir, int tid, const char* name, const uint64_t mask[16],
                  int give_back) {
  uint64_t cur[16] = {0}, next[16];
  if (syscall(SYS_sched_getaffinity, tid, sizeof cur, cur) < 0) return 0;
  if (!next_mask(cur, mask, give_back, next)) return 0;
  char stat[32];
  snprintf(stat, sizeof stat, "%s/stat", name);
  long long flags = task_flags(task_dir, stat);
  if (flags < 0 || (flags & NOSETAFFINITY)) return 0;
  syscall(SYS_sched_setaffinity, tid, sizeof next, next);
  return 1;
}

int minimal_read_pass(const char* proc) {
  static const uint64_t none[16];
  return walk(proc, read_only, none, 0);
}

int minimal_process_cpus(const char* proc, const uint64_t mask[16], int give_back) {
  int pass;
  for (pass = 1; pass <= 5; pass++) {
    int changed = walk(proc, update, mask, give_back);
    if (changed < 0) return -1;
    if (changed == 0) break;
  }
  return pass > 5 ? 5 : pass;
}
