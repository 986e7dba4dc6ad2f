// Record layouts and settings shared by the noise BPF programs and the daemon that loads them.
// Plain C: the BPF side includes it too.
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#include "cpus/mask_words.h"

#define TARVI_NOISE_MAX_CPUS (TARVI_MASK_WORDS * 64)

/// Who a switch brings onto a watched CPU.
enum tarvi_noise_kind {
  TARVI_NOISE_CONTAINER = 0, /* a task of the container cgroups of the CPU's holder */
  TARVI_NOISE_KTHREAD = 1,   /* a kernel thread */
  TARVI_NOISE_OTHER = 2,     /* any other task the daemon sees */
  TARVI_NOISE_UNSEEN = 3,    /* a task outside the daemon's PID namespace */
  TARVI_NOISE_KINDS = 4,
  TARVI_NOISE_IDLE = 4, /* the idle task, or nothing known yet: its time is not counted */
};

/// One CPU's counters, kept by that CPU alone (a per-CPU map entry): cumulative over every
/// time the CPU was watched. The kernel copies the entry to user space without a lock, in
/// ascending order of address, so an update is bracketed: `begun` (last) moves before it and
/// `done` (first) after it. A copy whose `done` differs from its `begun` overlapped an update.
struct tarvi_noise_cpu {
  __u64 done; /* updates finished */
  __u64 switches[TARVI_NOISE_KINDS];
  __u64 nanos[TARVI_NOISE_KINDS]; /* time of the tasks switched away from, by kind */
  __u64 irqs;                     /* hardware interrupt handlers run */
  __u64 softirqs;                 /* softirq vectors served */
  __u64 running_since;            /* since when the running task counts (monotonic ns) */
  __u32 running_kind;             /* enum tarvi_noise_kind of the running task */
  __u32 pad;
  __u64 begun; /* updates started */
};
