#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kernel/noise_source.h"

namespace tarvi::testsupport {

/// A NoiseSource whose counters and clock the test sets by hand; records what it was told to
/// watch and which cgroups are whose. Not thread-safe.
class FakeNoise final : public kernel::NoiseSource {
 public:
  void Watch(const std::map<uint32_t, kernel::CpuWatch>& cpus) override { watched = cpus; }
  Error SetContainerCgroups(const std::map<uint64_t, uint32_t>& c) override {
    cgroups = c;
    return {};
  }
  Result<std::vector<kernel::CpuCounters>> Read() override { return counters; }
  uint64_t Now() override { return now; }

  std::map<uint32_t, kernel::CpuWatch> watched;
  std::map<uint64_t, uint32_t> cgroups;
  std::vector<kernel::CpuCounters> counters = std::vector<kernel::CpuCounters>(4);
  uint64_t now = 1000;
};

}  // namespace tarvi::testsupport
