#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "observe/observer.h"
#include "kernel/noise_source.h"
#include "noise/figures.h"
#include "utils/error.h"
#include "utils/roots.h"

// Keeps the kernel's noise counters watching the isolated CPUs, each for the record holding it
// and that record's container cgroups, and reads them: per CPU since the daemon started
// counting (the metrics) and since the record took the CPU (the status).
namespace tarvi::noise {

/// One isolated CPU's noise since its record took it.
struct CpuSince {
  uint32_t cpu = 0;
  std::string holder;      // the record's container ID
  uint64_t elapsedNs = 0;  // since the record took the CPU
  Figures figures;
  bool operator==(const CpuSince&) const = default;
};

/// One CPU's noise since the daemon started counting, for every CPU isolated at any time since.
struct CpuTotal {
  uint32_t cpu = 0;
  Figures figures;
  bool operator==(const CpuTotal&) const = default;
};

/// An Observer of the isolation plugin and its enforcement that follows the table's holders
/// and the container cgroups into the kernel's counters. Thread-safe; its lock is taken after
/// the table's.
class Tracker final : public observe::Observer {
 public:
  /// Container cgroups are found as the container step finds them: with `cgroupPatterns`, or
  /// the built-in ones when empty.
  Tracker(const Roots& roots, std::vector<std::string> cgroupPatterns, kernel::NoiseSource& src);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  /// Watches exactly the CPUs of `holders`. A CPU newly held, or held by another record, starts
  /// afresh; when a record is new its container cgroups are found first, so its own tasks
  /// count as such from its first switch. Blocks on the cgroup lookup then.
  void HoldersChanged(const std::map<uint32_t, std::string>& holders) override;
  /// The container cgroups as the container step found them anew.
  void ContainerCgroupsFound(const std::vector<std::string>& dirs) override;

  /// The noise of every isolated CPU since its record took it, ascending; the read's error.
  Result<std::vector<CpuSince>> SinceRecords();
  /// The noise of every CPU isolated since the start, ascending; the read's error.
  Result<std::vector<CpuTotal>> Totals();

 private:
  struct heldCpu {
    std::string holder;
    uint64_t since = 0;
    Figures baseline;  // the CPU's figures when the record took it
  };
  void findDirsNoLock();
  void pushCgroupsNoLock();
  // The settled figures of every CPU watched now or before, as of `now`; never lower than
  // what was read before.
  Result<std::map<uint32_t, Figures>> readNoLock(uint64_t now);

  const Roots roots;
  const std::vector<std::string> cgroupPatterns;
  kernel::NoiseSource& src;

  std::mutex mu;  // guards everything below
  std::map<uint32_t, heldCpu> held;
  std::map<std::string, uint32_t> numbers;  // holder -> its number in the kernel's maps
  uint32_t nextNumber = 1;
  std::vector<std::string> dirs;          // container cgroup directories
  std::map<uint32_t, Figures> reported;   // CPUs ever watched, as last read
  std::string cgroupFault;                // the last failure to set the cgroups, said once
};

}  // namespace tarvi::noise
