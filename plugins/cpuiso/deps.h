#pragma once

#include <chrono>

#include "cpus/affinity_ops.h"
#include "enforce/strangers.h"
#include "observe/observer.h"
#include "utils/container.h"
#include "utils/roots.h"

namespace tarvi::kernel {
class TaskSource;
}
namespace tarvi::irq {
class Steering;
}
namespace tarvi::store {
class Storage;
}
namespace tarvi::noise {
class Tracker;
}

// What the isolation plugin is built from, apart from the plugin itself, so that whoever wires
// it (the plugin table, the daemon) needs nothing more of it.
namespace tarvi::plugins::cpuiso {

using cpus::AffinityOps;
using cpus::cpuSet;
using observe::Observer;

/// How often the sweep takes its two steps.
inline constexpr std::chrono::milliseconds kFastPeriod{500};
inline constexpr std::chrono::milliseconds kSlowPeriod{5000};

/// Everything the plugin works with, given once when it is built.
struct Deps {
  Roots roots;
  AffinityOps* ops = nullptr;              // every mask goes through it; required
  store::Storage* storage = nullptr;       // where the records are kept; required
  ContainerSources sources;                // where the sweep finds containers
  kernel::TaskSource* kernel = nullptr;    // none: passes walk /proc, no escape events
  irq::Steering* irqSteering = nullptr;    // none: interrupts are left alone
  Observer* observer = nullptr;            // none: nobody listens to the table or the walks
  noise::Tracker* noise = nullptr;         // none: the kernel does not count noise
  std::chrono::milliseconds fastPeriod = kFastPeriod;  // the container step and the record sweep
  std::chrono::milliseconds slowPeriod = kSlowPeriod;  // the pass over every task
  // How long a create's store write waits; zero but in the fault suite's daemons, whose kills
  // need a create that has walked and not yet stored.
  std::chrono::milliseconds syncDelay{0};
  int escapePriority = 0;  // SCHED_FIFO priority of the escape thread; 0: an ordinary thread
  std::string reservedCpus;  // CPUs no request may name, as a list ("0-1"); empty: none
  // What the passes do with a task wholly on a record's CPUs that is not in its container.
  enforce::StrangerPolicy strangers = enforce::StrangerPolicy::Report;
};

}  // namespace tarvi::plugins::cpuiso
