// Lists the tasks an isolation pass must visit and reports tasks that widen their affinity onto
// isolated CPUs. Tasks are numbered in the daemon's PID namespace; tasks it cannot see are left
// out, so nothing outside the daemon's namespace is ever reported.
//
// Builds for x86-64 and arm64 and loads from Linux 6.1: what a kernel lacks is switched off
// before load (the container programs) or checked in the program (the kfuncs, declared weak).
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "kernel/bpf/isolation/isolation.h"

char LICENSE[] SEC("license") = "GPL";

#define PF_NO_SETAFFINITY 0x04000000
#define MAX_PIDNS_LEVEL 32

#ifndef bpf_ksym_exists
#define bpf_ksym_exists(sym) \
  ({ _Static_assert(!__builtin_constant_p(!!sym), #sym " should be marked as __weak"); !!sym; })
#endif

/* The registers a system call leaves, per architecture. Flavoured names, so that the same
 * source builds against either architecture's vmlinux.h and relocates against the running
 * kernel's struct pt_regs. At exit the first argument survives only in orig_x0 on arm64.
 * syscall_compat() tells a 32-bit call, whose numbers are another table's: on x86-64 an ia32
 * call sets TS_COMPAT in thread_info.status until it returns to user space; on arm64 an AArch32
 * caller leaves the 32-bit mode bit in its saved pstate. */
#if defined(__TARGET_ARCH_x86)
#define NR_SCHED_SETAFFINITY 203
#define TS_COMPAT 0x0002
struct pt_regs___tarvi_x86 {
  unsigned long orig_ax, di, si, dx;
} __attribute__((preserve_access_index));
struct thread_info___tarvi_x86 {
  __u32 status;
} __attribute__((preserve_access_index));
struct task_struct___tarvi_x86 {
  struct thread_info___tarvi_x86 thread_info;
} __attribute__((preserve_access_index));
#define SYSCALL_NR(r) BPF_CORE_READ((struct pt_regs___tarvi_x86 *)(r), orig_ax)
#define SYSCALL_ARG0(r) BPF_CORE_READ((struct pt_regs___tarvi_x86 *)(r), di)
#define SYSCALL_ARG1(r) BPF_CORE_READ((struct pt_regs___tarvi_x86 *)(r), si)
#define SYSCALL_ARG2(r) BPF_CORE_READ((struct pt_regs___tarvi_x86 *)(r), dx)
static __always_inline int syscall_compat(struct pt_regs *regs) {
  struct task_struct___tarvi_x86 *t = (void *)bpf_get_current_task_btf();
  if (!bpf_core_field_exists(t->thread_info.status)) return 0;
  return BPF_CORE_READ(t, thread_info.status) & TS_COMPAT;
}
#elif defined(__TARGET_ARCH_arm64)
#define NR_SCHED_SETAFFINITY 122
#define PSR_MODE32_BIT 0x10
struct pt_regs___tarvi_arm64 {
  __u64 regs[31];
  __u64 pstate;
  __u64 orig_x0;
  __s32 syscallno;
} __attribute__((preserve_access_index));
#define SYSCALL_NR(r) BPF_CORE_READ((struct pt_regs___tarvi_arm64 *)(r), syscallno)
#define SYSCALL_ARG0(r) BPF_CORE_READ((struct pt_regs___tarvi_arm64 *)(r), orig_x0)
#define SYSCALL_ARG1(r) BPF_CORE_READ((struct pt_regs___tarvi_arm64 *)(r), regs[1])
#define SYSCALL_ARG2(r) BPF_CORE_READ((struct pt_regs___tarvi_arm64 *)(r), regs[2])
static __always_inline int syscall_compat(struct pt_regs *regs) {
  return BPF_CORE_READ((struct pt_regs___tarvi_arm64 *)regs, pstate) & PSR_MODE32_BIT;
}
#else
#error "define __TARGET_ARCH_x86 or __TARGET_ARCH_arm64"
#endif

/* Kept current by the daemon through the memory-mapped data section. */
__u64 isolated[TARVI_MASK_WORDS];  /* CPUs the escape events watch */
__u64 pass_mask[TARVI_MASK_WORDS]; /* CPUs of the pass being listed */
__u32 pass_mode;                   /* enum tarvi_list_mode */

/* Learnt from the daemon's own task by the first iterator run. */
__s32 daemon_level = -1;
__u64 daemon_pidns;

/* Counters the daemon reads. */
__u64 events_lost;
__u64 cgroup_changes;
__u64 unnamed_held; /* reports of tasks it could not name, left unsent while a pass was due */

/* Set by the daemon while a pass over every task is due: it finds whatever escaped meanwhile,
 * so escapes the daemon cannot name are not reported again. */
__u32 pass_pending;

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} escapes SEC(".maps");

/* Tasks whose affinity anyone but the daemon set while CPUs were watched, by id in the daemon's
 * namespace: the daemon leaves them the masks they chose when it gives CPUs back. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __s32);
  __type(value, struct tarvi_choice);
  __uint(max_entries, 65536);
} choices SEC(".maps");
__s32 daemon_tgid; /* the daemon's process id in its namespace, set by the daemon */
__u64 choices_lost;

/* Tasks whose escapes the daemon leaves to its ordinary passes for a while (they escape again
 * and again), by id in the daemon's namespace. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __s32);
  __type(value, struct tarvi_hold);
  __uint(max_entries, 4096);
} held_back SEC(".maps");

/* Ids of the container cgroups whose threads the container step lists. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u64);
  __type(value, __u8);
  __uint(max_entries, 16384);
} containers SEC(".maps");

/* Weak: a kernel without them still loads the programs. Only kfuncs newer than 6.4 may go
 * through bpf_ksym_exists, which older verifiers refuse for a kfunc they have. */
extern struct task_struct *bpf_task_from_vpid(s32 vpid) __ksym __weak;           /* 6.13 */
extern void bpf_task_release(struct task_struct *p) __ksym __weak;               /* 6.2 */
extern int bpf_iter_css_task_new(struct bpf_iter_css_task *it, struct cgroup_subsys_state *css,
                                 unsigned int flags) __ksym __weak;              /* 6.7 */
extern struct task_struct *bpf_iter_css_task_next(struct bpf_iter_css_task *it) __ksym __weak;
extern void bpf_iter_css_task_destroy(struct bpf_iter_css_task *it) __ksym __weak;

/* Set before load. */
const volatile __u32 mask_words = TARVI_MASK_WORDS; /* words of the possible CPUs */
const volatile bool use_task_from_vpid = true;      /* false: behave as without it */

/* The task's allowed CPUs in the first mask_words words, read straight from its cpumask. Its
 * own mask, not cpus_ptr: inside migrate_disable() that points at the one CPU it runs on. */
static __always_inline void read_mask(struct task_struct *t, __u64 *out) {
  for (__u32 i = 0; i < TARVI_MASK_WORDS; i++) out[i] = i < mask_words ? t->cpus_mask.bits[i] : 0;
}

static __always_inline int holds_and_other(const __u64 *m, const __u64 *cpus) {
  __u64 in = 0, out = 0;
  for (__u32 i = 0; i < TARVI_MASK_WORDS && i < mask_words; i++) {
    in |= m[i] & cpus[i];
    out |= m[i] & ~cpus[i];
  }
  return in && out;
}

static __always_inline int lacks_some(const __u64 *m, const __u64 *cpus) {
  __u64 missing = 0;
  for (__u32 i = 0; i < TARVI_MASK_WORDS && i < mask_words; i++) missing |= cpus[i] & ~m[i];
  return missing != 0;
}

/* The number of pid p in the daemon's namespace, or 0 when the daemon cannot see it. */
static __always_inline __s32 daemon_nr(struct pid *p) {
  __s32 level = daemon_level;
  struct upid u;
  if (!p || level < 0 || level >= MAX_PIDNS_LEVEL) return 0;
  if (BPF_CORE_READ(p, level) < (unsigned int)level) return 0;
  if (bpf_core_read(&u, sizeof(u), &p->numbers[level])) return 0;
  if ((__u64)u.ns != daemon_pidns) return 0;
  return u.nr;
}

static __always_inline int task_ids(struct task_struct *t, struct tarvi_task *r) {
  r->tid = daemon_nr(BPF_CORE_READ(t, thread_pid));
  r->pid = daemon_nr(BPF_CORE_READ(t, group_leader, thread_pid));
  return r->tid > 0 && r->pid > 0;
}

/* The iterators always run on behalf of the daemon, so the reader is the daemon itself. */
static __always_inline void learn_daemon_ns(void) {
  struct task_struct *me = bpf_get_current_task_btf();
  struct pid *p = BPF_CORE_READ(me, thread_pid);
  unsigned int level = BPF_CORE_READ(p, level);
  struct upid u;
  if (level >= MAX_PIDNS_LEVEL) return;
  if (bpf_core_read(&u, sizeof(u), &p->numbers[level])) return;
  daemon_pidns = (__u64)u.ns;
  daemon_level = level;
}

/* Whether a pass in `mode` over `cpus` must visit t; fills in its ids when it must. */
static __always_inline int wanted(struct task_struct *t, __u32 mode, const __u64 *cpus,
                                  struct tarvi_task *r) {
  __u64 m[TARVI_MASK_WORDS];
  /* The kernel refuses affinity changes of these (per-CPU kernel threads and the like). */
  if (t->flags & PF_NO_SETAFFINITY) return 0;
  read_mask(t, m);
  if (mode == TARVI_LIST_REMOVE && !holds_and_other(m, cpus)) return 0;
  if (mode == TARVI_LIST_GIVE_BACK && !lacks_some(m, cpus)) return 0;
  return task_ids(t, r);
}

SEC("iter/task")
int list_tasks(struct bpf_iter__task *ctx) {
  struct task_struct *t = ctx->task;
  struct tarvi_task r;
  if (daemon_level < 0) learn_daemon_ns();
  if (!t || pass_mode == TARVI_LIST_NONE) return 0;
  if (wanted(t, pass_mode, pass_mask, &r)) bpf_seq_write(ctx->meta->seq, &r, sizeof(r));
  return 0;
}

/* Visits the cgroups below the attached one; lists the threads of container cgroups that may
 * run on a pass CPU and on another CPU. Threads in cgroups below a container's are not its. */
SEC("iter/cgroup")
int list_container_tasks(struct bpf_iter__cgroup *ctx) {
  struct cgroup *cg = ctx->cgroup;
  struct bpf_iter_css_task it;
  struct task_struct *t;
  struct tarvi_task r;
  __u64 id;
  if (!cg || !bpf_ksym_exists(bpf_iter_css_task_new)) return 0;
  /* In a hierarchy without the cpuset controller neither a move nor any other cgroup change
   * alters a task's CPUs; only sched_setaffinity can, and the events report that. */
  if (!(BPF_CORE_READ(cg, root, subsys_mask) &
        (1u << bpf_core_enum_value(enum cgroup_subsys_id, cpuset_cgrp_id))))
    return 0;
  id = BPF_CORE_READ(cg, kn, id);
  if (!bpf_map_lookup_elem(&containers, &id)) return 0;
  bpf_iter_css_task_new(&it, &cg->self, 0);
  while ((t = bpf_iter_css_task_next(&it))) {
    if (wanted(t, TARVI_LIST_REMOVE, pass_mask, &r)) bpf_seq_write(ctx->meta->seq, &r, sizeof(r));
  }
  bpf_iter_css_task_destroy(&it);
  return 0;
}

/* The id of t's cgroup in the hierarchy that holds the cpuset controller: the same cgroup the
 * cgroup iterator finds it in. On the unified hierarchy the cpuset state may belong to an
 * ancestor, so the task's own cgroup there is taken instead. */
static __always_inline __u64 cpuset_cgroup_id(struct task_struct *t) {
  int ss = bpf_core_enum_value(enum cgroup_subsys_id, cpuset_cgrp_id);
  struct css_set *cset = BPF_CORE_READ(t, cgroups);
  struct cgroup_subsys_state *css;
  struct cgroup *cg, *dfl;
  if (ss < 0 || ss >= bpf_core_enum_value(enum cgroup_subsys_id, CGROUP_SUBSYS_COUNT)) return 0;
  if (bpf_core_read(&css, sizeof(css), &cset->subsys[ss])) return 0;
  cg = BPF_CORE_READ(css, cgroup);
  dfl = BPF_CORE_READ(cset, dfl_cgrp);
  if (BPF_CORE_READ(cg, root) == BPF_CORE_READ(dfl, root)) cg = dfl;
  return BPF_CORE_READ(cg, kn, id);
}

/* The container step on kernels without the css task iterator: every task, kept when its
 * cpuset cgroup is a container's. */
SEC("iter/task")
int list_container_threads(struct bpf_iter__task *ctx) {
  struct task_struct *t = ctx->task;
  struct tarvi_task r;
  __u64 id;
  if (!t) return 0;
  id = cpuset_cgroup_id(t);
  if (!bpf_map_lookup_elem(&containers, &id)) return 0;
  if (wanted(t, TARVI_LIST_REMOVE, pass_mask, &r)) bpf_seq_write(ctx->meta->seq, &r, sizeof(r));
  return 0;
}

static __always_inline void send(struct tarvi_escape *e) {
  if (bpf_ringbuf_output(&escapes, e, sizeof(*e), 0)) __sync_fetch_and_add(&events_lost, 1);
}

/* Whether reports of task `tid` that started at `start_ns` are held back now; counted when they
 * are. A task that took over the id of one held back is not: it did nothing yet. */
static __always_inline int held(__s32 tid, __u64 start_ns) {
  struct tarvi_hold *h = bpf_map_lookup_elem(&held_back, &tid);
  if (!h || bpf_ktime_get_ns() >= h->until_ns) return 0;
  if (h->start_ns != TARVI_START_UNKNOWN && start_ns != TARVI_START_UNKNOWN &&
      h->start_ns != start_ns)
    return 0;
  __sync_fetch_and_add(&h->held, 1);
  return 1;
}

/* A successful sched_setaffinity on t: unless the daemon made it, t's owner chose its mask, even
 * one equal to the mask it had. Kept only while CPUs are held; the daemon takes them away. */
static __always_inline void keep_choice(__s32 tid, __u64 start_ns) {
  struct tarvi_task caller;
  struct tarvi_choice c = {.start_ns = start_ns};
  __u64 any = 0;
  for (__u32 i = 0; i < TARVI_MASK_WORDS && i < mask_words; i++) any |= isolated[i];
  if (!any) return;
  if (task_ids(bpf_get_current_task_btf(), &caller) && caller.pid == daemon_tgid) return;
  c.at_ns = bpf_ktime_get_ns();
  if (bpf_map_update_elem(&choices, &tid, &c, BPF_ANY)) __sync_fetch_and_add(&choices_lost, 1);
}

static __always_inline void note_choice(struct task_struct *t) {
  struct tarvi_task r;
  if (task_ids(t, &r)) keep_choice(r.tid, BPF_CORE_READ(t, start_boottime));
}

static __always_inline void report(struct task_struct *t) {
  __u64 m[TARVI_MASK_WORDS];
  struct tarvi_escape e = {.kind = TARVI_ESCAPE_TASK};
  note_choice(t);
  if (t->flags & PF_NO_SETAFFINITY) return;
  read_mask(t, m);
  if (!holds_and_other(m, isolated)) return;
  if (!task_ids(t, &e.task)) return;
  e.start_ns = BPF_CORE_READ(t, start_boottime);
  if (held(e.task.tid, e.start_ns)) return;
  send(&e);
}

/* Whether the mask a caller asked for may leave a task on a watched CPU and on another: the
 * kernel only narrows it. A mask it cannot read may. */
static __always_inline int may_escape(__u64 user_mask, __u64 len) {
  __u64 m[TARVI_MASK_WORDS] = {};
  for (__u32 i = 0; i < TARVI_MASK_WORDS && i < mask_words; i++) {
    __u64 at = (__u64)i * 8;
    __u64 size = len > at ? len - at : 0;
    if (size == 0) break;
    if (size > 8) size = 8;
    if (bpf_probe_read_user(&m[i], size, (const void *)(user_mask + at))) return 1;
  }
  return holds_and_other(m, isolated);
}

/* Without bpf_task_from_vpid: a target the caller named by number is reported as the caller
 * and that number, which the daemon can read when the caller numbers tasks in its PID
 * namespace. A number the daemon can read is reported whatever mask was asked for: the caller's
 * buffer, read again here, may have been rewritten by a sibling thread since the kernel copied
 * it, and the daemon reads the target's mask itself. A number it cannot read would cost a pass
 * over every task, so that report is still judged by the buffer. */
static __always_inline void report_number(struct task_struct *caller, __s32 nr,
                                          struct pt_regs *regs) {
  struct pid *p = BPF_CORE_READ(caller, thread_pid);
  unsigned int level = BPF_CORE_READ(p, level);
  struct tarvi_escape e = {.number = nr, .kind = TARVI_ESCAPE_ELSEWHERE};
  struct upid u;
  if (level >= MAX_PIDNS_LEVEL) return;
  if (bpf_core_read(&u, sizeof(u), &p->numbers[level])) return;
  if (u.nr == nr) {  /* its own thread id */
    report(caller);
    return;
  }
  /* A number in the daemon's namespace names the task there too: the choice is kept by it. */
  if ((__s32)level == daemon_level && (__u64)u.ns == daemon_pidns) {
    keep_choice(nr, TARVI_START_UNKNOWN);
    e.kind = TARVI_ESCAPE_NUMBER;
  }
  if (e.kind == TARVI_ESCAPE_NUMBER) {
    /* The daemon's own writes narrow tasks: judged by the mask they ask for, as nobody rewrites
     * its buffers, or every narrowing would come back to it as an escape. */
    struct tarvi_task me;
    if (task_ids(caller, &me) && me.pid == daemon_tgid &&
        !may_escape(SYSCALL_ARG2(regs), SYSCALL_ARG1(regs)))
      return;
    if (held(nr, TARVI_START_UNKNOWN)) return;
  } else if (!may_escape(SYSCALL_ARG2(regs), SYSCALL_ARG1(regs))) {
    return;
  } else if (pass_pending) {
    __sync_fetch_and_add(&unnamed_held, 1);
    return;
  }
  task_ids(caller, &e.task); /* zero when the daemon cannot see the caller */
  send(&e);
}

/* A successful sched_setaffinity whose target may now run on an isolated CPU. The pid argument
 * is a number in the caller's namespace; 0 names the caller. */
static __always_inline int setaffinity_done(struct pt_regs *regs) {
  struct task_struct *me, *t;
  __s32 pid = (__s32)SYSCALL_ARG0(regs);
  me = bpf_get_current_task_btf();
  if (pid == 0) {
    report(me);
    return 0;
  }
  if (use_task_from_vpid && bpf_ksym_exists(bpf_task_from_vpid)) {
    t = bpf_task_from_vpid(pid);
    if (!t) return 0;
    report(t);
    bpf_task_release(t);
    return 0;
  }
  report_number(me, pid, regs);
  return 0;
}

/* Where the kernel has BPF trampolines: the return of the change itself, on the task it changed,
 * whoever named it and however (native or 32-bit call), so nothing is resolved by number. Both
 * signatures the kernel had (a cpumask, later an affinity_context) put the result third. */
SEC("fexit/__sched_setaffinity")
int BPF_PROG(on_setaffinity_return, struct task_struct *p, void *change, int ret) {
  if (ret != 0 || daemon_level < 0) return 0;
  report(p);
  return 0;
}

/* The exit of sched_setaffinity alone, through its own trace event: no other system call runs a
 * program. The daemon attaches this one where tracefs names the event. */
struct setaffinity_exit {
  __u64 common;
  __s32 nr;
  long ret;
};

SEC("tracepoint/syscalls/sys_exit_sched_setaffinity")
int on_setaffinity_exit(struct setaffinity_exit *ctx) {
  if (ctx->ret != 0 || daemon_level < 0) return 0;
  return setaffinity_done((struct pt_regs *)bpf_task_pt_regs(bpf_get_current_task_btf()));
}

/* Otherwise the exit of every system call, which each call pays for. A 32-bit call of the
 * same number is another call (setreuid32 on x86-64). */
SEC("tp_btf/sys_exit")
int BPF_PROG(on_sys_exit, struct pt_regs *regs, long ret) {
  if (ret != 0 || daemon_level < 0) return 0;
  if (SYSCALL_NR(regs) != NR_SCHED_SETAFFINITY || syscall_compat(regs)) return 0;
  return setaffinity_done(regs);
}

/* New, removed and renamed cgroups: the daemon finds its container cgroups again. */
SEC("tp_btf/cgroup_mkdir")
int BPF_PROG(on_cgroup_mkdir) {
  __sync_fetch_and_add(&cgroup_changes, 1);
  return 0;
}

SEC("tp_btf/cgroup_rmdir")
int BPF_PROG(on_cgroup_rmdir) {
  __sync_fetch_and_add(&cgroup_changes, 1);
  return 0;
}

SEC("tp_btf/cgroup_rename")
int BPF_PROG(on_cgroup_rename) {
  __sync_fetch_and_add(&cgroup_changes, 1);
  return 0;
}
