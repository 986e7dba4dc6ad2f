#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cpus/mask_words.h"

// The one CPU mask of the project: the affinity calls, the kernel programs, the interrupt
// files and the CLI all use it. Plain words, so it crosses to the kernel as it is.
namespace tarvi::cpus {

/// Words of a mask.
inline constexpr size_t kMaskWords = TARVI_MASK_WORDS;
/// Number of CPUs a mask holds: CPU numbers 0 to 1023.
inline constexpr uint32_t kMaxCpus = kMaskWords * 64;

/// A CPU mask in the kernel's layout: CPU c is bit (c % 64) of word (c / 64).
struct cpuSet {
  uint64_t words[kMaskWords] = {};

  // Declared so that a braced list of CPU numbers cannot fill the words by mistake: use Of.
  cpuSet() = default;

  /// A mask with the listed CPUs; numbers beyond the mask are left out.
  static cpuSet Of(std::initializer_list<uint32_t> cpus);
  /// Sets CPU c; numbers beyond the mask are ignored (callers refuse them earlier).
  void Set(uint32_t c) {
    if (c < kMaxCpus) words[c / 64] |= uint64_t{1} << (c % 64);
  }
  /// True when CPU c is in the mask.
  bool Has(uint32_t c) const { return c < kMaxCpus && (words[c / 64] >> (c % 64)) & 1; }
  /// True when no CPU is set.
  bool Empty() const;
  bool operator==(const cpuSet&) const = default;
};
static_assert(sizeof(cpuSet) == kMaskWords * 8, "the affinity calls are made with whole words");

/// A mask with the bit of every listed CPU; numbers of kMaxCpus and more are left out.
cpuSet MaskFromList(const std::vector<uint32_t>& cpus);
/// The CPUs of a mask, ascending.
std::vector<uint32_t> ListOf(const cpuSet& m);
/// Number of set bits.
int cpuCount(const cpuSet& m);
/// True when all words are equal.
bool cpuEqual(const cpuSet& a, const cpuSet& b);
/// The CPUs in both masks.
cpuSet Intersect(const cpuSet& a, const cpuSet& b);
/// The CPUs of `a` not in `b`.
cpuSet Without(const cpuSet& a, const cpuSet& b);
/// The CPUs in either mask.
cpuSet Union(const cpuSet& a, const cpuSet& b);
/// True when `mask` holds a CPU of `set` and a CPU outside it.
bool Straddles(const cpuSet& mask, const cpuSet& set);

}  // namespace tarvi::cpus
