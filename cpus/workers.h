#pragma once

#include <sys/types.h>

#include "cpus/affinity_ops.h"
#include "cpus/cpu_set.h"

// How many threads a walk over every task uses, and on which CPUs.
namespace tarvi::cpus {

/// One per CPU the calling thread may run on, at most 8, at least 1.
int WalkWorkers();

/// One per CPU of `cpus`, at most 8, at least 1.
int WorkersFor(const cpuSet& cpus);

/// For as long as it lives, the calling thread may also run on `extra` (as far as its cpuset
/// allows), so that the workers it starts may too; it gets its own mask back at the end.
/// A removal's pass uses it: the CPUs it takes have nothing else to run until it is done.
class PassCpus {
 public:
  PassCpus(AffinityOps& ops, const cpuSet& extra);
  ~PassCpus();
  PassCpus(const PassCpus&) = delete;
  PassCpus& operator=(const PassCpus&) = delete;

  /// WorkersFor the CPUs the calling thread may run on now; WalkWorkers when they cannot be read.
  int Workers() const { return workers; }

 private:
  AffinityOps& ops;
  const pid_t tid;
  cpuSet own;
  bool widened = false;
  int workers;
};

}  // namespace tarvi::cpus
