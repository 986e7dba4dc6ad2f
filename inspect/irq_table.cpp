/*
 * Turns the directories and list files of the kernel's IRQ tree into numbers, CPU sets and handler
 * names. Both directory scans go through eachEntry and both affinity reads through readList.
 * Nothing is cached, so two calls may see an IRQ in different states.
 */
#include "inspect/irq_table.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "utils/sys_error.h"

namespace tarvi::inspect {
namespace {

std::string irqDir(const Roots& roots, uint32_t irq) {
  return ProcIrqDir(roots) + "/" + std::to_string(irq);
}

Result<cpus::cpuSet> readList(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return text.Err();
  return cpus::ParseCpuList(text.Value());
}

// Calls f(name, isDir) for each entry of dir but "." and "..".
template <typename F>
Error eachEntry(const std::string& dir, F f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // The type comes with the entry, which saves a stat; an entry of unknown type counts as no
    // directory.
    f(std::string(e->d_name), e->d_type == DT_DIR);
  }
  ::closedir(d);
  return {};
}

}  // namespace

Result<std::vector<uint32_t>> ListIrqs(const Roots& roots) {
  std::vector<uint32_t> out;
  Error err = eachEntry(ProcIrqDir(roots), [&](const std::string& name, bool) {
    uint32_t n;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // The whole name must be a number that fits: "24" is kept, while "default_smp_affinity" fails
    // at its first character and "24x" leaves a rest.
    if (ec == std::errc() && p == name.data() + name.size()) out.push_back(n);
  });
  if (err) return err;
  // readdir promises no order; sorting as numbers puts 9 before 10.
  std::sort(out.begin(), out.end());
  return out;
}

std::string AffinityListFile(const Roots& roots, uint32_t irq) {
  return irqDir(roots, irq) + "/smp_affinity_list";
}

Result<cpus::cpuSet> ReadAffinity(const Roots& roots, uint32_t irq) {
  return readList(AffinityListFile(roots, irq));
}

Result<cpus::cpuSet> ReadEffective(const Roots& roots, uint32_t irq) {
  Result<cpus::cpuSet> eff = readList(irqDir(roots, irq) + "/effective_affinity_list");
  // Without generic effective affinity the file is missing; a chip that does not track it
  // reports an empty set.
  if (eff.Ok() && !eff.Value().Empty()) return eff;
  // Also reached when the effective file fails to read or parse, so an error returned here is the
  // one from smp_affinity_list.
  return ReadAffinity(roots, irq);
}

std::string IrqNames(const Roots& roots, uint32_t irq) {
  std::vector<std::string> names;
  (void)eachEntry(irqDir(roots, irq), [&](const std::string& name, bool isDir) {
    // The affinity settings beside the handlers are plain files, so the directory test leaves them
    // out.
    if (isDir) names.push_back(name);
  });
  // Sorted so that the joined text does not depend on the directory's order.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace tarvi::inspect
