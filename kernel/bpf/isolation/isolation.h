// Record layouts and settings shared by the isolation BPF programs and the daemon that loads
// them. Plain C: the BPF side includes it too.
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#include "cpus/mask_words.h"

/// What a task iterator lists.
enum tarvi_list_mode {
  TARVI_LIST_NONE = 0,      /* nothing: a run that only learns the daemon's PID namespace */
  TARVI_LIST_REMOVE = 1,    /* tasks allowed on a pass CPU and on another CPU */
  TARVI_LIST_GIVE_BACK = 2, /* tasks lacking a pass CPU */
};

/// One task as the iterators and the escape events report it, numbered in the daemon's PID
/// namespace.
struct tarvi_task {
  __s32 pid; /* the thread group leader */
  __s32 tid;
};

/// Who an escape report names.
enum tarvi_escape_kind {
  TARVI_ESCAPE_TASK = 0,      /* the task that escaped */
  TARVI_ESCAPE_NUMBER = 1,    /* number: a thread id in the daemon's PID namespace */
  TARVI_ESCAPE_ELSEWHERE = 2, /* number: in a PID namespace the daemon cannot read */
};

/// One escape report. Without bpf_task_from_vpid the program cannot find a target the caller
/// named by number, so it reports the caller and the number.
struct tarvi_escape {
  struct tarvi_task task; /* the task, or the caller of a report by number */
  __s32 number;           /* the number the caller passed */
  __u32 kind;             /* enum tarvi_escape_kind */
  __u64 start_ns;         /* TARVI_ESCAPE_TASK: the task's start, nanoseconds after boot */
};

/// The start of a task its caller named by a number the daemon shares, on a kernel that cannot
/// look the task up: the daemon reads it.
#define TARVI_START_UNKNOWN (~0ULL)

/// A successful sched_setaffinity on a task by anyone but the daemon, kept by the task's id.
struct tarvi_choice {
  __u64 start_ns; /* the task's start, nanoseconds after boot, or TARVI_START_UNKNOWN */
  __u64 at_ns;    /* when the call returned, CLOCK_MONOTONIC */
};

/// A task whose escape reports the daemon holds back: it corrects the task on its ordinary
/// passes meanwhile.
struct tarvi_hold {
  __u64 until_ns; /* CLOCK_MONOTONIC */
  __u64 held;     /* reports held back, counted by the programs */
  __u64 start_ns; /* the held task's start, or TARVI_START_UNKNOWN: any task of that id */
};
