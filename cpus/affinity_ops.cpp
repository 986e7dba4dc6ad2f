#include "cpus/affinity_ops.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarvi::cpus {
namespace {

int getMask(pid_t tid, cpuSet* out) {
  *out = cpuSet{};
  if (::syscall(SYS_sched_getaffinity, tid, sizeof out->words, out->words) < 0) return errno;
  return 0;
}

}  // namespace

int SystemAffinityOps::Get(pid_t tid, cpuSet* out) { return getMask(tid, out); }

int SystemAffinityOps::Set(pid_t tid, const cpuSet& mask) {
  if (::syscall(SYS_sched_setaffinity, tid, sizeof mask.words, mask.words) < 0) return errno;
  return 0;
}

int ReadOnlyAffinity::Get(pid_t tid, cpuSet* out) { return getMask(tid, out); }

int ReadOnlyAffinity::Set(pid_t, const cpuSet&) { return EPERM; }

}  // namespace tarvi::cpus
