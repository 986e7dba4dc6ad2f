#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cpus/cpu_list.h"
#include "inspect/steer_state.h"
#include "utils/roots.h"

// Steering interrupts off isolated CPUs and giving every value back exactly: each IRQ's
// smp_affinity_list, the default affinity of IRQs yet to come and the unbound workqueue mask
// lose the isolated CPUs, and a running irqbalance is told to leave them alone. What each
// value was is saved (IrqStateFile) before it is first changed, so a later run gives it back.
namespace tarvi::irq {

/// Writes a value into a kernel file. The real one opens and writes; tests refuse some files
/// the way the kernel refuses a managed IRQ.
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  /// Replaces the file's content with `text`; returns 0 or the errno of the open or write.
  virtual int Write(const std::string& path, const std::string& text) = 0;
};

/// open(O_WRONLY|O_TRUNC) and one write.
class SystemValueWriter final : public ValueWriter {
 public:
  int Write(const std::string& path, const std::string& text) override;
};

/// How many IRQs the daemon holds steered now, and how many the kernel would not move.
struct SteerCounts {
  size_t steered = 0;
  size_t unmovable = 0;
  bool operator==(const SteerCounts&) const = default;
};

/// The steering of one host. Thread-safe; every call takes `lock` and blocks on file and
/// socket I/O (a few reads and writes per IRQ).
class Steering {
 public:
  /// Steering on `roots`, writing through `writer` (which must outlive it). Nothing is read
  /// before the first Steer.
  Steering(const Roots& roots, ValueWriter& writer);
  Steering(const Steering&) = delete;
  Steering& operator=(const Steering&) = delete;

  /// Makes every value avoid `cpus`: steers what holds one of them and another CPU, gives
  /// back what no longer needs to avoid a CPU, and with `cpus` empty gives everything back and
  /// removes the state file. The first call takes in what an earlier run saved. Never fails:
  /// refusals are logged (an IRQ the kernel manages once, at info level) and counted.
  SteerCounts Steer(const cpus::cpuSet& cpus);

  /// The counts after the last Steer.
  SteerCounts Counts();

 private:
  struct target {
    std::string path;
    inspect::ValueKind kind;
    uint32_t irq = 0;
  };
  struct planned {
    std::string path;
    inspect::ValueKind kind;
    uint32_t irq;
    cpus::cpuSet now;
    cpus::cpuSet want;
  };

  void loadNoLock();
  std::vector<target> targetsNoLock();
  // The writes that make every value avoid `cpus`, each already saved in `state` as written.
  std::vector<planned> planNoLock(const cpus::cpuSet& cpus);
  void giveBackNoLock();
  // Writes the state file, or removes it when the state is empty; false when that failed.
  bool persistNoLock();
  void writeNoLock(const planned& p, size_t* changed);
  void tellIrqbalanceNoLock(const cpus::cpuSet& cpus);
  SteerCounts countsNoLock() const;

  const Roots roots;
  ValueWriter& writer;
  std::mutex lock;  // guards everything below
  bool loaded = false;
  inspect::SteerState state;
  std::string persisted;              // the state file's text now; "" when there is none
  std::set<std::string> complained;   // files whose refusal was logged already
  std::optional<cpus::cpuSet> irqbalanceBan;  // what irqbalance was last told; none: never told
  std::string saveFault;              // the last failure to save, logged once
};

}  // namespace tarvi::irq
