/*
 * Sizes a walk's thread count from the CPUs a thread may use, and lets a pass borrow more CPUs,
 * restoring the saved mask at the end only if widening succeeded.
 */
#include "cpus/workers.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace tarvi::cpus {
namespace {

constexpr int kMaxWorkers = 8;

}  // namespace

int WalkWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::clamp(CPU_COUNT(&set), 1, kMaxWorkers);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp(online, 1L, static_cast<long>(kMaxWorkers)));
}

int WorkersFor(const cpuSet& cpus) { return std::clamp(cpuCount(cpus), 1, kMaxWorkers); }

PassCpus::PassCpus(AffinityOps& ops, const cpuSet& extra)
    : ops(ops), tid(::gettid()), workers(WalkWorkers()) {
  // Without the saved mask nothing could be restored, so the affinity stays untouched and the
  // WalkWorkers count stands.
  if (ops.Get(tid, &own) != 0) return;
  const cpuSet wanted = Union(own, extra);
  // The kernel keeps what the thread's cpuset allows; a refusal leaves the pass where it was.
  if (!(wanted == own) && ops.Set(tid, wanted) == 0) widened = true;
  // Read back because the kernel may have granted fewer CPUs than asked.
  cpuSet now;
  if (ops.Get(tid, &now) == 0) workers = WorkersFor(now);
}

PassCpus::~PassCpus() {
  if (widened) (void)ops.Set(tid, own);
}

}  // namespace tarvi::cpus
