/*
 * Builds, lists and combines CPU masks one 64-bit word at a time. Building goes through
 * cpuSet::Set, which drops numbers past the mask, so both ways of making a mask from a list accept
 * any number. The set operations fill a new mask and leave their arguments unchanged.
 */
#include "cpus/cpu_set.h"

#include <bit>

namespace tarvi::cpus {

cpuSet cpuSet::Of(std::initializer_list<uint32_t> cpus) { return MaskFromList(cpus); }

bool cpuSet::Empty() const {
  for (uint64_t w : words) {
    if (w != 0) return false;
  }
  return true;
}

cpuSet MaskFromList(const std::vector<uint32_t>& cpus) {
  cpuSet m;
  for (uint32_t c : cpus) m.Set(c);
  return m;
}

std::vector<uint32_t> ListOf(const cpuSet& m) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < kMaskWords; i++) {
    // Clearing the lowest set bit each round yields CPUs in ascending order: word 1 holding binary
    // 101 gives 64, then 66.
    for (uint64_t w = m.words[i]; w != 0; w &= w - 1) {
      out.push_back(static_cast<uint32_t>(i * 64 + std::countr_zero(w)));
    }
  }
  return out;
}

int cpuCount(const cpuSet& m) {
  int n = 0;
  for (uint64_t w : m.words) n += std::popcount(w);
  return n;
}

bool cpuEqual(const cpuSet& a, const cpuSet& b) { return a == b; }

cpuSet Intersect(const cpuSet& a, const cpuSet& b) {
  cpuSet out;
  for (size_t i = 0; i < kMaskWords; i++) out.words[i] = a.words[i] & b.words[i];
  return out;
}

cpuSet Without(const cpuSet& a, const cpuSet& b) {
  cpuSet out;
  for (size_t i = 0; i < kMaskWords; i++) out.words[i] = a.words[i] & ~b.words[i];
  return out;
}

cpuSet Union(const cpuSet& a, const cpuSet& b) {
  cpuSet out;
  for (size_t i = 0; i < kMaskWords; i++) out.words[i] = a.words[i] | b.words[i];
  return out;
}

bool Straddles(const cpuSet& mask, const cpuSet& set) {
  bool in = false, out = false;
  for (size_t i = 0; i < kMaskWords; i++) {
    in = in || (mask.words[i] & set.words[i]) != 0;
    out = out || (mask.words[i] & ~set.words[i]) != 0;
  }
  // An empty mask sets neither flag, so it never straddles.
  return in && out;
}

}  // namespace tarvi::cpus
