#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpus/cpu_set.h"
#include "inspect/steer_state.h"
#include "utils/roots.h"

// The interrupts still delivered to isolated CPUs while the daemon steers them (tarvicd
// --isolate-irqs, told by its state file). Read-only, like the rest of the check.
namespace tarvi::inspect {

/// Why an IRQ is still delivered to an isolated CPU.
enum class IrqState {
  Unsteered,     // its list still holds an isolated CPU and another one: the next pass steers it
  Pending,       // its list is steered; it moves when it next fires
  Unmovable,     // the kernel refused the daemon's change: it manages the IRQ itself
  IsolatedOnly,  // its list holds isolated CPUs only, and is left alone
};

/// "unsteered", "pending", "unmovable" or "isolated-only".
const char* IrqStateName(IrqState s);

/// One IRQ whose effective affinity holds an isolated CPU.
struct IrqLeak {
  uint32_t irq = 0;
  std::string names;           // its handlers' names, joined by ","
  std::vector<uint32_t> cpus;  // the isolated CPUs it is delivered to, ascending
  IrqState state = IrqState::Unsteered;
  bool operator==(const IrqLeak&) const = default;
};

/// Every IRQ under <proc>/irq whose effective affinity (or its affinity list, where the kernel
/// shows no effective one) holds a CPU of `isolated`, ascending by number. `steering` is the
/// daemon's state (for the IRQs the kernel refused). IRQs that cannot be read are passed over.
std::vector<IrqLeak> FindIrqLeaks(const Roots& roots, const cpus::cpuSet& isolated,
                                  const SteerState& steering);

}  // namespace tarvi::inspect
