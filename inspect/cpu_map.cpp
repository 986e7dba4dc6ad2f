/*
 * Joins the kernel's CPU lists, the caller's holders and task masks, and the IRQ affinities into
 * one line per CPU. The CPU numbers are fixed first, the counts are gathered next, and the last
 * loop looks them up for each CPU. A CPU list that cannot be read shrinks the map instead of
 * failing the call.
 */
#include "inspect/cpu_map.h"

#include <set>

#include "cpus/cpu_list.h"
#include "inspect/irq_table.h"
#include "utils/sys_error.h"

namespace tarvi::inspect {
namespace {

cpus::cpuSet readCpus(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return {};
  Result<cpus::cpuSet> cpus = cpus::ParseCpuList(text.Value());
  return cpus.Ok() ? cpus.TakeValue() : cpus::cpuSet{};
}

}  // namespace

CpuMap BuildCpuMap(const Roots& roots, const TaskMasks& tasks,
                   const std::map<uint32_t, std::vector<std::string>>& holders, bool countIrqs) {
  const std::string dir = roots.sys + "/devices/system/cpu/";
  const cpus::cpuSet online = readCpus(dir + "online");
  // Numbers, not a mask: a damaged record may name a CPU beyond any mask, and it shows too.
  std::set<uint32_t> all;
  for (uint32_t c : cpus::ListOf(cpus::Union(readCpus(dir + "possible"), online))) all.insert(c);
  for (const auto& [cpu, ids] : holders) all.insert(cpu);

  // Most tasks share a few masks: count the tasks of each mask once, then each CPU's masks.
  std::vector<uint64_t> perMask(tasks.masks.size(), 0);
  // Each t.mask indexes tasks.masks unchecked, so both vectors must come from the same read.
  for (const TaskMask& t : tasks.tasks) perMask[t.mask]++;
  std::map<uint32_t, uint64_t> irqsOn;
  CpuMap m{.tasks = tasks.tasks.size()};
  if (countIrqs) {
    m.irqs = 0;
    Result<std::vector<uint32_t>> list = ListIrqs(roots);
    for (uint32_t n : list.Ok() ? list.Value() : std::vector<uint32_t>{}) {
      Result<cpus::cpuSet> eff = ReadEffective(roots, n);
      if (!eff.Ok() || eff.Value().Empty()) continue;
      ++*m.irqs;
      // An IRQ effective on CPUs 0 and 1 adds one to the total but one to each CPU, so the lines
      // may sum to more than m.irqs.
      for (uint32_t c : cpus::ListOf(eff.Value())) irqsOn[c]++;
    }
  }
  for (uint32_t c : all) {
    CpuLine line{.cpu = c, .online = online.Has(c), .holder = "host"};
    // A CPU whose holder list is empty still gets a line, but stays "host" and is not counted as
    // isolated.
    if (auto h = holders.find(c); h != holders.end() && !h->second.empty()) {
      line.holder.clear();
      for (const std::string& id : h->second) line.holder += (line.holder.empty() ? "" : ",") + id;
      m.isolated++;
    }
    // With 5 tasks on mask 0-1 and 2 on mask 1, CPU 1 gets 7. Equal masks kept twice do no harm,
    // as each task counts under one index.
    for (size_t i = 0; i < tasks.masks.size(); i++) {
      if (tasks.masks[i].Has(c)) line.tasks += perMask[i];
    }
    if (countIrqs) line.irqs = irqsOn[c];
    if (line.online) m.online++;
    m.cpus.push_back(std::move(line));
  }
  return m;
}

}  // namespace tarvi::inspect
