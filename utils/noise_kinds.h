#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// The kinds of task the kernel tells apart when it counts noise on an isolated CPU. The daemon's
// counters, its metrics and reply, and the CLI's columns all go by this one list; the BPF
// programs' enum in kernel/bpf/noise/noise.h is held to it where the daemon loads them.
namespace tarvi {

/// Who a switch brings onto a watched CPU; the value is the kind's index in counters by kind.
enum class NoiseKind : uint32_t {
  Container,  // a task of the container cgroups of the record holding the CPU
  Kthread,    // a kernel thread
  Other,      // any other task the daemon sees
  Unseen,     // a task outside the daemon's PID namespace
};

/// Every kind, in the order of the counters.
inline constexpr NoiseKind kAllNoiseKinds[] = {NoiseKind::Container, NoiseKind::Kthread,
                                               NoiseKind::Other, NoiseKind::Unseen};

/// How many kinds there are: the size of counters by kind.
inline constexpr size_t kNoiseKinds = std::size(kAllNoiseKinds);

/// Where a kind's figure sits in counters by kind.
constexpr size_t NoiseKindIndex(NoiseKind kind) { return static_cast<size_t>(kind); }

/// "container", "kthread", "other" or "unseen": the kind in metrics labels, JSON keys and
/// column headers.
constexpr const char* NoiseKindName(NoiseKind kind) {
  switch (kind) {
    case NoiseKind::Container:
      return "container";
    case NoiseKind::Kthread:
      return "kthread";
    case NoiseKind::Other:
      return "other";
    case NoiseKind::Unseen:
      return "unseen";
  }
  return "unknown";
}

// The list is the enum in order, so a kind indexes counters filled by walking the list.
static_assert(
    [] {
      for (size_t i = 0; i < kNoiseKinds; i++) {
        if (NoiseKindIndex(kAllNoiseKinds[i]) != i) return false;
      }
      return true;
    }(),
    "kAllNoiseKinds lists every kind at its index");

}  // namespace tarvi
