#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpus/cpu_list.h"
#include "utils/error.h"
#include "utils/roots.h"

// Reading the kernel's interrupt table under <proc>/irq: which IRQs exist, where each may run
// and where it runs now. Read-only; shared by the daemon's steering and tarvictl.
namespace tarvi::inspect {

/// The IRQ numbers under <proc>/irq, ascending. Fails with "open <dir>: ...".
Result<std::vector<uint32_t>> ListIrqs(const Roots& roots);
/// "<proc>/irq/<irq>/smp_affinity_list": the CPUs the IRQ may be delivered to.
std::string AffinityListFile(const Roots& roots, uint32_t irq);
/// The CPUs the IRQ may be delivered to. Fails with the read's or the parse's error.
Result<cpus::cpuSet> ReadAffinity(const Roots& roots, uint32_t irq);
/// The CPUs the IRQ is delivered to now: effective_affinity_list, or smp_affinity_list on a
/// kernel or chip without it. Fails with the read's or the parse's error.
Result<cpus::cpuSet> ReadEffective(const Roots& roots, uint32_t irq);
/// The names of the IRQ's handlers (the directories the kernel makes under <proc>/irq/<irq>),
/// ascending and joined by ","; "" when it has none or they cannot be read.
std::string IrqNames(const Roots& roots, uint32_t irq);

}  // namespace tarvi::inspect
