#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cpus/cpu_set.h"
#include "utils/error.h"
#include "utils/roots.h"

// Where the kernel keeps a storming task off the isolated CPUs whatever it asks: a version 1
// cpuset of the daemon's beside the root cpuset, holding every CPU of the root but the isolated
// ones. A task moved into it may call sched_setaffinity as often as it likes; the kernel narrows
// each call to the fence's CPUs, so no escape is left to report or correct.
namespace tarvi::enforce {

/// The fence's directory, "<sys>/fs/cgroup/cpuset/tarvic-fence".
std::string FenceDir(const Roots& roots);

/// The fence, made when the first task is fenced and removed when the last isolated CPU goes.
/// Not thread-safe: its callers hold the walk lock.
class Fence {
 public:
  explicit Fence(const Roots& roots);

  /// The fence as the storm log and metric name it: its cpuset path.
  static constexpr const char* kName = "cpuset:/tarvic-fence";

  /// Moves process `pid`, all its threads, into the fence, whose CPUs become the root cpuset's
  /// less `isolated`. Fails, saying why, without a version 1 cpuset hierarchy, for a process
  /// outside the root cpuset (a container's cpuset keeps its own CPUs), or with no CPU left.
  Error Enclose(pid_t pid, const cpus::cpuSet& isolated);
  /// Follows a change of the isolated CPUs: the fence's CPUs become the root's less `isolated`;
  /// with none isolated every fenced task goes back to the root cpuset and the fence is removed.
  /// Failures are logged.
  void Follow(const cpus::cpuSet& isolated);
  /// Moves every task in the fence back to the root cpuset and removes it, as an earlier run may
  /// have left it; the processes moved back. Failures are logged.
  std::vector<pid_t> Release();

 private:
  // Makes the fence when it is missing and sets its CPUs.
  Error prepare(const cpus::cpuSet& isolated);
  Error setCpus(const cpus::cpuSet& isolated);

  const std::string root;  // the cpuset hierarchy's root directory
  const std::string dir;   // the fence
  const std::string proc;
};

}  // namespace tarvi::enforce
