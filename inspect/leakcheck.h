#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpus/affinity_ops.h"
#include "cpus/cpu_set.h"
#include "utils/error.h"

// Finds the tasks that are still allowed on isolated CPUs although the daemon should have moved
// them. Read-only: it never writes a mask. Used by `tarvictl isolation check`, so it links
// nothing of the daemon, only the CPU mask library.
namespace tarvi::inspect {

using cpus::AffinityOps;
using cpus::cpuSet;

/// One task allowed on isolated CPUs that the daemon should have moved.
struct Leak {
  pid_t pid = 0;
  pid_t tid = 0;
  std::string comm;           // the command name from the task's stat line
  std::vector<uint32_t> cpus;  // the isolated CPUs it may use, ascending
  bool operator==(const Leak&) const = default;
};

/// One task as read by ReadMasks: its mask is masks[mask] of the TaskMasks it belongs to.
struct TaskMask {
  pid_t pid = 0;
  pid_t tid = 0;
  uint32_t mask = 0;
};

/// The tasks ReadMasks read, each mask kept once: most tasks of a host share a few masks.
struct TaskMasks {
  std::vector<TaskMask> tasks;
  std::vector<cpuSet> masks;
};

/// The mask of every thread of every process under procRoot, except the threads of process
/// `self`, in no particular order. Needs no isolated set, so it can run while that is being
/// fetched. Tasks that vanish meanwhile are passed over. Splits the processes across `workers`
/// threads. Fails with "open <procRoot>: ..." or "readdirent <procRoot>: ...", and with
/// "sched_getaffinity of tid N: ..." when a mask cannot be read but its task has not ended.
Result<TaskMasks> ReadMasks(AffinityOps& ops, std::string_view procRoot, pid_t self,
                                        int workers);

/// Of the tasks read, those whose mask holds a CPU of `isolated` and a CPU outside it and whose
/// flags carry neither exempting bit, sorted by pid, then tid. Only such a task's stat file is
/// read, and its mask is read again then, so a task moved since ReadMasks is not listed.
std::vector<Leak> FindLeaks(AffinityOps& ops, std::string_view procRoot,
                            const TaskMasks& read, const cpuSet& isolated);

/// ReadMasks, then FindLeaks on what it read.
Result<std::vector<Leak>> FindLeaks(AffinityOps& ops, std::string_view procRoot,
                                    const cpuSet& isolated, pid_t self, int workers);

}  // namespace tarvi::inspect
