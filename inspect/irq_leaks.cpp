/*
 * Lists the IRQs whose effective affinity meets the isolated set and gives a reason for each. The
 * effective affinity selects an entry; the daemon's refused set and the configured list then
 * choose its state.
 */
#include "inspect/irq_leaks.h"

#include "inspect/irq_table.h"

namespace tarvi::inspect {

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

std::vector<IrqLeak> FindIrqLeaks(const Roots& roots, const cpus::cpuSet& isolated,
                                  const SteerState& steering) {
  std::vector<IrqLeak> out;
  Result<std::vector<uint32_t>> irqs = ListIrqs(roots);
  if (!irqs.Ok() || isolated.Empty()) return out;
  // ListIrqs sorts its numbers, so the result is ascending without a sort here.
  for (uint32_t n : irqs.Value()) {
    Result<cpus::cpuSet> eff = ReadEffective(roots, n);
    if (!eff.Ok()) continue;
    cpus::cpuSet on = cpus::Intersect(eff.Value(), isolated);
    if (on.Empty()) continue;
    Result<cpus::cpuSet> list = ReadAffinity(roots, n);
    if (!list.Ok()) continue;
    // The order of the tests matters: a refused IRQ's list may match the later ones too. With CPU
    // 1 isolated, list 1 gives IsolatedOnly, 0-2 Unsteered, and 0,2 stays Pending.
    IrqState state = IrqState::Pending;
    if (steering.unmovable.contains(n)) {
      state = IrqState::Unmovable;
    } else if (cpus::Without(list.Value(), isolated).Empty()) {
      state = IrqState::IsolatedOnly;
    } else if (!cpus::Intersect(list.Value(), isolated).Empty()) {
      state = IrqState::Unsteered;
    }
    out.push_back({.irq = n,
                   .names = IrqNames(roots, n),
                   .cpus = cpus::ListOf(on),
                   .state = state});
  }
  return out;
}

}  // namespace tarvi::inspect
