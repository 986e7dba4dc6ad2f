#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "utils/noise_kinds.h"

// What `isolation status` shows of the noise the kernel counted on each isolated CPU: the share
// of its time the holder had, and the switches onto it by kind, since the record or over the
// last interval of --watch.
namespace tarvi::tarvictl::commands {

/// One isolated CPU's figures as shown.
struct NoiseCells {
  double share = 0;                              // the holder's time over the time passed, 0 to 1
  std::array<uint64_t, kNoiseKinds> switches{};  // by NoiseKind
  bool operator==(const NoiseCells&) const = default;
};

/// Each CPU's figures since its record took it.
std::map<uint32_t, NoiseCells> SinceRecords(const std::vector<client::CpuNoise>& now);

/// Each CPU's figures between two readings. A CPU whose record changed between them (or that
/// was not isolated at the first) shows its figures since the record.
std::map<uint32_t, NoiseCells> Interval(const std::vector<client::CpuNoise>& before,
                                        const std::vector<client::CpuNoise>& now);

/// A share as a percentage with one decimal, "99.5%".
std::string ShareText(double share);

}  // namespace tarvi::tarvictl::commands
