#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cpus/cpu_list.h"
#include "utils/error.h"
#include "utils/roots.h"

// What the daemon keeps on disk while it steers interrupts: the CPUs it steers them off, each
// value it changed (the file, what it found there, what it wrote), and the IRQs the kernel
// would not move. A daemon that starts again reads it to give the values back; tarvictl reads
// it to learn that interrupts are steered and which IRQs cannot be.
namespace tarvi::inspect {

/// One value the daemon changed.
struct SavedValue {
  cpus::cpuSet found;  // what the file held before the daemon's first change
  cpus::cpuSet wrote;  // what the daemon wrote last
  bool operator==(const SavedValue&) const = default;
};

/// The whole state. The file exists while `cpus` or `saved` is not empty.
struct SteerState {
  cpus::cpuSet cpus;                              // the CPUs interrupts are steered off
  std::map<std::string, SavedValue> saved;  // by the path of the file changed
  std::set<uint32_t> unmovable;           // IRQs whose new affinity the kernel refused
  bool operator==(const SteerState&) const = default;
  bool Empty() const { return cpus.Empty() && saved.empty(); }
};

/// The kind of a file the steering may change.
enum class ValueKind { None, IrqList, Mask };
/// What `path` is under `roots`: an IRQ's smp_affinity_list (IrqList, *irq set), the default
/// IRQ affinity or the workqueue cpumask (Mask), or anything else (None, never written).
ValueKind KindOf(const Roots& roots, const std::string& path, uint32_t* irq = nullptr);

/// The file's text: compact JSON {"cpus":"1-2","saved":[{"file":..,"found":"0-3","wrote":"0,3"}],
/// "unmovable":[36]}, CPU sets as lists.
std::string EncodeSteerState(const SteerState& s);
/// The state in a file's text. Only files KindOf knows under `roots` are taken;
/// "invalid interrupt state: ..." for anything EncodeSteerState does not write.
Result<SteerState> ParseSteerState(const Roots& roots, const std::string& text);
/// The state in IrqStateFile(roots); nothing when there is no such file. Fails with the read's
/// or the parse's error, naming the file.
Result<std::optional<SteerState>> ReadSteerState(const Roots& roots);

}  // namespace tarvi::inspect
