#define _GNU_SOURCE
#include "bench/affinity/minimal_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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

/* The locked protocol on one task. Returns 1 when the write was attempted. */
static int locked_update(const char* stat_path, int tid, const uint64_t mask[16], int give_back) {
  int fd = open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return 0;
  }
  int result = 0;
  char line[2048];
  ssize_t n = read(fd, line, sizeof line - 1);
  if (n > 0) {
    line[n] = 0;
    char* p = strrchr(line, ')');
    unsigned long long flags = 0;
    int ok = 0;
    if (p) {
      /* state ppid pgrp session tty tpgid flags */
      char* tok = strtok(p + 1, " ");
      for (int i = 0; tok && i < 6; i++) tok = strtok(NULL, " ");
      if (tok) {
        char* end;
        flags = strtoull(tok, &end, 10);
        ok = end != tok && (*end == 0 || *end == ' ');
      }
    }
    uint64_t cur[16] = {0}, next[16];
    if (ok && !(flags & NOSETAFFINITY) &&
        syscall(SYS_sched_getaffinity, tid, sizeof cur, cur) >= 0 &&
        next_mask(cur, mask, give_back, next)) {
      syscall(SYS_sched_setaffinity, tid, sizeof next, next);
      result = 1;
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return result;
}

static char dents[16384];
static char tdents[16384];

/* Calls visit(pid, tid, ...) for every thread of every process; returns the sum of what the
   visits returned, or -1 when proc cannot be read. */
typedef int (*visit_fn)(const char* proc, int pid, int tid, const uint64_t mask[16],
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
        if (tid >= 0) total += visit(proc, pid, tid, mask, give_back);
      }
    }
    close(tfd);
  }
  return total;
}

static int read_only(const char* proc, int pid, int tid, const uint64_t mask[16], int give_back) {
  (void)proc, (void)pid, (void)mask, (void)give_back;
  uint64_t cur[16] = {0};
  return syscall(SYS_sched_getaffinity, tid, sizeof cur, cur) >= 0;
}

static int update(const char* proc, int pid, int tid, const uint64_t mask[16], int give_back) {
  uint64_t cur[16] = {0}, next[16];
  if (syscall(SYS_sched_getaffinity, tid, sizeof cur, cur) < 0) return 0;
  if (!next_mask(cur, mask, give_back, next)) return 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/%d/task/%d/stat", proc, pid, tid);
  return locked_update(path, tid, mask, give_back);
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
