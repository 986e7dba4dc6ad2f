/*
 * Reads and writes a thread's CPU mask by direct system calls and hands failures back as errno
 * values. ReadOnlyAffinity shares the read path but refuses writes without entering the kernel,
 * while ReportedReads wraps another implementation and logs its failed reads.
 */
#include "cpus/affinity_ops.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "utils/log.h"
#include "utils/sys_error.h"

namespace tarvi::cpus {
namespace {

int getMask(pid_t tid, cpuSet* out) {
  *out = cpuSet{};
  // On success the raw call returns the number of bytes copied, so only a negative result is a
  // failure.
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

int ReportedReads::Get(pid_t tid, cpuSet* out) {
  const int err = inner.Get(tid, out);
  if (err == 0 || err == ESRCH || err == ENOENT) return err;
  const std::string cause = ErrnoText(err);
  // The exchange gives false to exactly one caller, even when several threads fail together.
  // Relaxed order is enough as the flag guards no other data.
  if (said.exchange(true, std::memory_order_relaxed)) {
    log::Debugf("sched_getaffinity of tid %d fails: %s", tid, cause.c_str());
  } else if (err == EINVAL) {
    log::Errorf("sched_getaffinity of tid %d fails: %s; the kernel's cpu masks are wider than "
                "the %u cpus ours hold, and such tasks are not moved",
                tid, cause.c_str(), kMaxCpus);
  } else {
    log::Errorf("sched_getaffinity of tid %d fails: %s; such tasks are not moved", tid,
                cause.c_str());
  }
  return err;
}

}  // namespace tarvi::cpus
