#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpus/affinity_ops.h"
#include "cpus/cpu_set.h"
#include "cpus/workers.h"
#include "kernel/task_source.h"
#include "utils/error.h"

// Moves every task on the host off a set of CPUs, or gives the CPUs back, by walking the proc
// tree. The walk runs every few seconds over every thread on the host: it reads directories
// with getdents64, formats paths into stack buffers, keeps one small entry per task, and splits
// the tasks across a few worker threads.
namespace tarvi::enforce {

class OwnMasks;

using cpus::AffinityOps;
using cpus::cpuSet;
using cpus::PassCpus;
using cpus::WalkWorkers;

/// Which way a pass changes the tasks' masks.
enum class Direction { Remove, GiveBack };

/// The two errors that end a pass; their text is the whole message.
extern const Error kErrOpenProc;  // "cannot open /proc"
extern const Error kErrReadProc;  // "cannot read /proc"

/// The task's new mask, or nothing when the result would be empty or equal to `current`.
std::optional<cpuSet> processAffinity(Direction dir, const cpuSet& mask, const cpuSet& current);

/// Read-modify-write of one task's mask: the flags from a fresh open of its stat file, one read
/// of the mask, the write; never waits on a lock a task can take. Caller holds the walk lock
/// (or is the only writer), which keeps our other changes out of the read and the write.
/// tid 0 means the process itself. True when the task needed a new mask and the write was
/// attempted (also when it failed); false when the task was skipped or needed nothing. With
/// `memory`, a removal remembers what it changed and a give-back writes what the memory says.
bool processPidAffinity(AffinityOps& ops, const cpuSet& mask, pid_t pid, pid_t tid,
                        const char* statPath, Direction dir, OwnMasks* memory = nullptr);

/// One task as a pass handles it: its mask is read first without opening anything, and only a
/// task whose mask would change has its stat file read, and is written from that one read.
/// Same result as processPidAffinity.
bool updateTask(AffinityOps& ops, const cpuSet& mask, pid_t pid, pid_t tid, const char* statPath,
                Direction dir, OwnMasks* memory = nullptr);

/// What a walk over the threads of one process did.
struct ThreadsResult {
  int changed = 0;  // threads whose write was attempted
  Error err;        // the task directory could not be opened or read (also logged)
  bool vanished = false;  // err says the process has exited meanwhile
};

/// Applies the mask to every thread in taskDir except the main thread (pid).
ThreadsResult iterateAllThreads(AffinityOps& ops, pid_t pid, const char* taskDir,
                                const cpuSet& mask, Direction dir, OwnMasks* memory = nullptr);

/// Where a pass handles the daemon's own threads: inside it (last when removing, first when
/// giving back), or not at all, left to updateOwnThreads.
enum class Own { InPass, Apart };

/// How a pass over /proc shares the tasks among its workers: by process, each worker visiting
/// the threads of the processes it lists (a steady pass: one read of each directory, while it is
/// warm), or by task, the threads listed first and then split evenly (a pass that writes: its
/// time goes to the writes, however unevenly the threads spread over processes).
enum class Split { ByProcess, ByTask };

/// The outcome of one pass: processes changed, and kErrOpenProc / kErrReadProc.
struct PassResult {
  int changed = 0;
  Error err;
};

/// One pass over every thread of every process under procRoot: the threads are listed first,
/// then the tasks split across `workers` threads. A process counts as changed when a write was
/// attempted on any of its threads.
PassResult iterateAllProcesses(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask,
                               Direction dir, int workers = WalkWorkers(),
                               OwnMasks* memory = nullptr, Own own = Own::InPass,
                               Split split = Split::ByTask);

/// Every thread of the daemon's own process under procRoot, as a pass would handle them; true
/// when a write was attempted on any of them.
bool updateOwnThreads(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask,
                      Direction dir, OwnMasks* memory = nullptr);

/// processPidAffinity for one task the kernel listed, through its stat file under procRoot.
bool updateListedTask(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask,
                      kernel::TaskId t, Direction dir, OwnMasks* memory = nullptr);

/// One pass over the tasks the kernel listed, each through processPidAffinity, split across
/// `workers` threads; the daemon's own threads last when removing and first when giving back.
/// `changed` counts the tasks whose write was attempted; the error is always empty.
PassResult visitListedTasks(AffinityOps& ops, std::string_view procRoot,
                            const std::vector<kernel::TaskId>& tasks, const cpuSet& mask,
                            Direction dir, int workers = WalkWorkers(),
                            OwnMasks* memory = nullptr, Own own = Own::InPass);

/// How many passes a create's removal and a give-back make at most.
inline constexpr int kMaxPasses = 5;

/// Up to 5 passes, stopping after a pass that changed nothing. Returns the first pass error.
/// A removal runs the way a create's does: the calling thread is let onto the CPUs being
/// removed for the passes (PassCpus), which leave our own threads apart; they leave the CPUs
/// after the last pass.
Error ProcessCpus(AffinityOps& ops, std::string_view procRoot, const std::vector<uint32_t>& cpus,
                  Direction dir, int workers = WalkWorkers());
/// The same with a mask already built.
Error ProcessMask(AffinityOps& ops, std::string_view procRoot, const cpuSet& mask, Direction dir,
                  int workers = WalkWorkers());

}  // namespace tarvi::enforce
