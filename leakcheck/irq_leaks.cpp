/*
 * Finds the IRQs that now reach an isolated CPU and sorts them by comparing where they land with
 * the affinity asked for. An IRQ whose effective or requested CPUs cannot be read is passed over.
 */
#include "leakcheck/irq_leaks.h"

#include "irq/irq_table.h"

namespace tarvi::leakcheck {

const char* IrqStateName(IrqState s) {
  switch (s) {
    case IrqState::Unsteered:
      return "unsteered";
    case IrqState::Pending:
      return "pending";
    case IrqState::Unmovable:
      return "unmovable";
    case IrqState::IsolatedOnly:
      return "isolated-only";
  }
  return "unknown";
}

std::vector<IrqLeak> FindIrqLeaks(const Roots& roots, const irq::Cpus& isolated,
                                  const irq::SteerState& steering) {
  std::vector<IrqLeak> out;
  Result<std::vector<uint32_t>> irqs = irq::ListIrqs(roots);
  if (!irqs.Ok() || isolated.empty()) return out;
  for (uint32_t n : irqs.Value()) {
    Result<irq::Cpus> eff = irq::ReadEffective(roots, n);
    if (!eff.Ok()) continue;
    irq::Cpus on = irq::Intersect(eff.Value(), isolated);
    if (on.empty()) continue;
    Result<irq::Cpus> list = irq::ReadAffinity(roots, n);
    if (!list.Ok()) continue;
    // Stays when the requested list is already clear of isolated CPUs. With CPU 2 isolated and
    // effective, list 0-1 is pending, list 0-2 unsteered and list 2 isolated-only.
    IrqState state = IrqState::Pending;
    // Tested first, because an unmovable IRQ may also match one of the list tests below.
    if (steering.unmovable.contains(n)) {
      state = IrqState::Unmovable;
    } else if (irq::Without(list.Value(), isolated).empty()) {
      state = IrqState::IsolatedOnly;
    } else if (!irq::Intersect(list.Value(), isolated).empty()) {
      state = IrqState::Unsteered;
    }
    out.push_back({.irq = n,
                   .names = irq::IrqNames(roots, n),
                   .cpus = std::vector<uint32_t>(on.begin(), on.end()),
                   .state = state});
  }
  return out;
}

}  // namespace tarvi::leakcheck
