/*
 * Builds one line for each CPU with its holder, the number of tasks allowed on it and, when asked,
 * the IRQs that reach it. The CPUs come from sysfs joined with those in `holders`, so a held CPU
 * has its line even when sysfs cannot be read.
 */
#include "leakcheck/cpu_map.h"

#include "irq/cpu_text.h"
#include "irq/irq_table.h"
#include "utils/sys_error.h"

namespace tarvi::leakcheck {
namespace {

irq::Cpus readCpus(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return {};
  Result<irq::Cpus> cpus = irq::ParseCpuList(text.Value());
  return cpus.Ok() ? cpus.TakeValue() : irq::Cpus{};
}

}  // namespace

CpuMap BuildCpuMap(const Roots& roots, const TaskMasks& tasks,
                   const std::map<uint32_t, std::vector<std::string>>& holders, bool countIrqs) {
  const std::string dir = roots.sys + "/devices/system/cpu/";
  const irq::Cpus online = readCpus(dir + "online");
  irq::Cpus all = readCpus(dir + "possible");
  all.insert(online.begin(), online.end());
  for (const auto& [cpu, ids] : holders) all.insert(cpu);

  // Most tasks share a few masks: count the tasks of each mask once, then each CPU's masks.
  std::vector<uint64_t> perMask(tasks.masks.size(), 0);
  // The index is not checked: each task's mask must be a position in `masks`.
  for (const TaskMask& t : tasks.tasks) perMask[t.mask]++;
  std::map<uint32_t, uint64_t> irqsOn;
  CpuMap m{.tasks = tasks.tasks.size()};
  if (countIrqs) {
    m.irqs = 0;
    Result<std::vector<uint32_t>> list = irq::ListIrqs(roots);
    for (uint32_t n : list.Ok() ? list.Value() : std::vector<uint32_t>{}) {
      Result<irq::Cpus> eff = irq::ReadEffective(roots, n);
      if (!eff.Ok() || eff.Value().empty()) continue;
      ++*m.irqs;
      // An IRQ effective on CPUs 2 and 3 adds one to each line but only one to the total.
      for (uint32_t c : eff.Value()) irqsOn[c]++;
    }
  }
  for (uint32_t c : all) {
    CpuLine line{.cpu = c, .online = online.contains(c), .holder = "host"};
    if (auto h = holders.find(c); h != holders.end() && !h->second.empty()) {
      line.holder.clear();
      for (const std::string& id : h->second) line.holder += (line.holder.empty() ? "" : ",") + id;
      m.isolated++;
    }
    for (size_t i = 0; i < tasks.masks.size(); i++) {
      // With five tasks on mask 0-3 and one on mask 2, CPU 2 gets 6 and CPU 0 gets 5.
      if (tasks.masks[i].Has(c)) line.tasks += perMask[i];
    }
    if (countIrqs) line.irqs = irqsOn[c];
    if (line.online) m.online++;
    m.cpus.push_back(std::move(line));
  }
  return m;
}

}  // namespace tarvi::leakcheck
