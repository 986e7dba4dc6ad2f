#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inspect/leakcheck.h"
#include "utils/roots.h"

// The map of `tarvictl isolation status`: for each CPU whether it is online, who holds it, how
// many tasks may run on it and, where the daemon steers interrupts, how many IRQs it serves.
// Built from what the leak check reads; reads only the CPU lists under <sys> and /proc/irq more.
namespace tarvi::inspect {

/// One CPU of the map.
struct CpuLine {
  uint32_t cpu = 0;
  bool online = false;
  std::string holder;           // the records holding it, joined by ","; "host" for none
  uint64_t tasks = 0;           // tasks allowed on it
  std::optional<uint64_t> irqs;  // IRQs delivered to it; none: interrupts are not steered
  // Tasks the records holding it narrowed that wait for their own masks; none: host CPU, or
  // the daemon's memory of them cannot be read. Filled in by the caller.
  std::optional<uint64_t> waiting;
  bool operator==(const CpuLine&) const = default;
};

/// The map and its totals.
struct CpuMap {
  std::vector<CpuLine> cpus;     // ascending
  uint64_t online = 0;           // CPUs online
  uint64_t isolated = 0;         // CPUs a record holds
  uint64_t tasks = 0;            // tasks read
  std::optional<uint64_t> irqs;  // IRQs delivered to any CPU; none: not steered
  std::optional<uint64_t> waiting;  // as on a line, over every record
};

/// The map of every possible CPU (<sys>/devices/system/cpu/possible, or the online ones and
/// the held ones where that cannot be read). `holders` names the records of each held CPU;
/// with `countIrqs` each IRQ counts on every CPU of its effective affinity.
CpuMap BuildCpuMap(const Roots& roots, const TaskMasks& tasks,
                   const std::map<uint32_t, std::vector<std::string>>& holders, bool countIrqs);

}  // namespace tarvi::inspect
