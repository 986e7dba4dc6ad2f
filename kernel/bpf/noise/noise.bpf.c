// Counts what runs on the watched (isolated) CPUs: the switches onto each and the time of each
// kind of task, and the interrupts served there. Every other CPU pays one bit test per event.
// Only the daemon reads the counters; nothing goes to user space per event.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "kernel/bpf/noise/noise.h"

char LICENSE[] SEC("license") = "GPL";

#define PF_KTHREAD 0x00200000
#define MAX_PIDNS_LEVEL 32

/* Kept current by the daemon through the memory-mapped data section. A CPU's holder and start
 * are written before its watched bit is set. */
__u64 watched[TARVI_MASK_WORDS];
__u32 holder[TARVI_NOISE_MAX_CPUS];      /* the record holding each CPU, as a number */
__u64 watch_since[TARVI_NOISE_MAX_CPUS]; /* when the CPU's counting for that record began */

/* The daemon's PID namespace: its inode number, set before load, and its level, learnt from
 * the first task seen in it (user space cannot tell the level where /proc is mounted from a
 * nested namespace). */
const volatile __u32 daemon_ns_inum = 0;
__s32 daemon_level = -1;

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __type(key, __u32);
  __type(value, struct tarvi_noise_cpu);
  __uint(max_entries, 1);
} counters SEC(".maps");

/* Container cgroup ids, each with the number of the record whose container it is. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u64);
  __type(value, __u32);
  __uint(max_entries, 16384);
} container_cgroups SEC(".maps");

/* An index into an array of n entries (a power of two), masked where the verifier sees it:
 * the compiler drops a mask it can prove redundant, and older verifiers (Linux 6.1) do not
 * carry a bound checked on a copy of the register over to the register used as the index. */
#define BOUNDED(i, n)      \
  ({                       \
    __u32 __i = (i);       \
    barrier_var(__i);      \
    __i & ((n) - 1);       \
  })
_Static_assert((TARVI_MASK_WORDS & (TARVI_MASK_WORDS - 1)) == 0, "mask words: a power of two");
_Static_assert((TARVI_NOISE_KINDS & (TARVI_NOISE_KINDS - 1)) == 0, "kinds: a power of two");

static __always_inline int is_watched(__u32 cpu) {
  if (cpu >= TARVI_NOISE_MAX_CPUS) return 0;
  return (watched[BOUNDED(cpu / 64, TARVI_MASK_WORDS)] >> (cpu % 64)) & 1;
}

static __always_inline int cgroup_is(__u64 id, __u32 want) {
  __u32 *h = bpf_map_lookup_elem(&container_cgroups, &id);
  return h && *h == want;
}

/* The task's own cgroup on the unified hierarchy and in the cpuset hierarchy: container
 * engines make one of the two per container, and the container step lists either. */
static __always_inline int in_container(struct task_struct *t, __u32 want) {
  struct css_set *cs = BPF_CORE_READ(t, cgroups);
  struct cgroup_subsys_state *css = NULL;
  int idx = bpf_core_enum_value(enum cgroup_subsys_id, cpuset_cgrp_id);
  if (!cs) return 0;
  if (cgroup_is(BPF_CORE_READ(cs, dfl_cgrp, kn, id), want)) return 1;
  if (idx < 0 || idx >= 64) return 0;
  if (bpf_core_read(&css, sizeof(css), &cs->subsys[idx]) || !css) return 0;
  return cgroup_is(BPF_CORE_READ(css, cgroup, kn, id), want);
}

static __always_inline int ns_at(struct pid *p, __u32 level) {
  struct upid u;
  if (bpf_core_read(&u, sizeof(u), &p->numbers[level])) return 0;
  return BPF_CORE_READ(u.ns, ns.inum) == daemon_ns_inum;
}

/* Whether the daemon can see the task: its pid has a number in the daemon's namespace. */
static __always_inline int seen_by_daemon(struct task_struct *t) {
  struct pid *p = BPF_CORE_READ(t, thread_pid);
  __s32 known = daemon_level;
  __u32 level;
  if (!p) return 0;
  level = BPF_CORE_READ(p, level);
  if (known >= 0) {
    if (known >= MAX_PIDNS_LEVEL || level < (__u32)known) return 0;
    return ns_at(p, known);
  }
  for (__u32 i = 0; i < MAX_PIDNS_LEVEL && i <= level; i++) {
    if (ns_at(p, i)) {
      daemon_level = i;
      return 1;
    }
  }
  return 0;
}

static __always_inline __u32 kind_of(struct task_struct *t, __u32 cpu) {
  __u32 h;
  /* Each CPU's idle task is numbered 0; its time is the quiet being measured, not noise. */
  if (BPF_CORE_READ(t, pid) == 0) return TARVI_NOISE_IDLE;
  if (BPF_CORE_READ(t, flags) & PF_KTHREAD) return TARVI_NOISE_KTHREAD;
  h = holder[BOUNDED(cpu, TARVI_NOISE_MAX_CPUS)];
  if (h != 0 && in_container(t, h)) return TARVI_NOISE_CONTAINER;
  if (!seen_by_daemon(t)) return TARVI_NOISE_UNSEEN;
  return TARVI_NOISE_OTHER;
}

static __always_inline struct tarvi_noise_cpu *this_cpu(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&counters, &zero);
}

/* The reader copies the entry while this CPU may be changing it; it takes a copy only when the
 * two brackets agree. The atomic adds keep the brackets whole when an interrupt's update nests
 * in a softirq's, and the compiler keeps every store between them. */
static __always_inline void update_begins(struct tarvi_noise_cpu *c) {
  __sync_fetch_and_add(&c->begun, 1);
}

static __always_inline void update_ends(struct tarvi_noise_cpu *c) {
  __sync_fetch_and_add(&c->done, 1);
}

/* A task switched in before the CPU's counting began was judged for another holder, or not at
 * all, and may have run for a while unseen. The first event on the CPU judges the task it
 * finds running (the idle task counts nothing) and counts it from the start of the watch. */
static __always_inline void judge_running(struct tarvi_noise_cpu *c, __u32 cpu, __u64 since) {
  if (c->running_since >= since) return;
  update_begins(c);
  c->running_kind = kind_of(bpf_get_current_task_btf(), cpu);
  c->running_since = since;
  update_ends(c);
}

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, bool preempt, struct task_struct *prev, struct task_struct *next) {
  __u32 cpu = bpf_get_smp_processor_id();
  struct tarvi_noise_cpu *c;
  __u64 now, since, from;
  __u32 k;
  if (!is_watched(cpu)) return 0;
  c = this_cpu();
  if (!c) return 0;
  now = bpf_ktime_get_ns();
  since = watch_since[BOUNDED(cpu, TARVI_NOISE_MAX_CPUS)];
  update_begins(c);
  k = c->running_kind;
  from = c->running_since;
  if (from < since) {
    k = kind_of(prev, cpu);
    from = since;
  }
  if (k < TARVI_NOISE_KINDS && now > from) c->nanos[BOUNDED(k, TARVI_NOISE_KINDS)] += now - from;
  k = kind_of(next, cpu);
  if (k < TARVI_NOISE_KINDS) c->switches[BOUNDED(k, TARVI_NOISE_KINDS)]++;
  c->running_kind = k;
  c->running_since = now;
  update_ends(c);
  return 0;
}

/* On an interrupt the running task is the one interrupted. */
SEC("tp_btf/irq_handler_entry")
int BPF_PROG(on_irq, int irq, struct irqaction *action) {
  __u32 cpu = bpf_get_smp_processor_id();
  struct tarvi_noise_cpu *c;
  if (!is_watched(cpu)) return 0;
  c = this_cpu();
  if (!c) return 0;
  c->irqs++;
  judge_running(c, cpu, watch_since[BOUNDED(cpu, TARVI_NOISE_MAX_CPUS)]);
  return 0;
}

SEC("tp_btf/softirq_entry")
int BPF_PROG(on_softirq, unsigned int vec) {
  __u32 cpu = bpf_get_smp_processor_id();
  struct tarvi_noise_cpu *c;
  if (!is_watched(cpu)) return 0;
  c = this_cpu();
  if (!c) return 0;
  c->softirqs++;
  judge_running(c, cpu, watch_since[BOUNDED(cpu, TARVI_NOISE_MAX_CPUS)]);
  return 0;
}
