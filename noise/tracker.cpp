/*
 * Keeps running totals for each CPU that has ever been held, and for each current holder a
 * baseline to subtract from them. HoldersChanged numbers the holders, tells the source which
 * cgroups are theirs, and then sets the watch. SinceRecords and Totals both read through
 * readNoLock, which merges every reading into the reported totals. One mutex guards all this
 * state; the public methods take it and the NoLock helpers rely on it being held.
 */
#include "noise/tracker.h"

#include <sys/stat.h>

#include "utils/owners.h"
#include "utils/container.h"
#include "utils/log.h"

namespace tarvi::noise {

Tracker::Tracker(const Roots& roots, std::vector<std::string> cgroupPatterns,
                 kernel::NoiseSource& src)
    : roots(roots), cgroupPatterns(std::move(cgroupPatterns)), src(src) {}

void Tracker::findDirsNoLock() {
  Result<std::vector<std::string>> found = ContainerDirs(roots, cgroupPatterns);
  if (!found.Ok()) {
    // The directories found earlier stay in use after a failure.
    log::Warnf("noise: cannot find the container cgroups: %s", found.Err().Message().c_str());
    return;
  }
  dirs = found.TakeValue();
}

void Tracker::pushCgroupsNoLock() {
  std::vector<std::string> ids;
  for (const auto& [id, n] : numbers) ids.push_back(id);
  std::map<uint64_t, uint32_t> cgroups;
  for (const std::string& dir : dirs) {
    std::string owner = OwnerOf(dir, ids);
    struct stat st;
    // A cgroup directory's inode number is the cgroup's id; one just gone is simply left out.
    if (owner.empty() || ::stat(dir.c_str(), &st) != 0) continue;
    cgroups[st.st_ino] = numbers[owner];
  }
  Error err = src.SetContainerCgroups(cgroups);
  // Warns only when the message differs from the last one. A success clears it, so the same fault
  // is logged again if it returns.
  if (err && err.Message() != cgroupFault) {
    log::Warnf("noise: container tasks may count as other tasks: %s", err.Message().c_str());
  }
  cgroupFault = err ? err.Message() : "";
}

Result<std::map<uint32_t, Figures>> Tracker::readNoLock(uint64_t now) {
  Result<std::vector<kernel::CpuCounters>> counters = src.Read();
  if (!counters.Ok()) return counters.Err();
  const std::vector<kernel::CpuCounters>& c = counters.Value();
  for (const auto& [cpu, h] : held) reported.try_emplace(cpu);
  for (auto& [cpu, last] : reported) {
    // A CPU the source has no counters for keeps its last figures.
    if (cpu >= c.size()) continue;
    auto h = held.find(cpu);
    std::optional<uint64_t> since;
    if (h != held.end()) since = h->second.since;
    // A CPU no longer held has no since, so its running time isn't added. Max then keeps the total
    // from falling: 530 reported earlier stays 530 when this reading gives 30.
    last = Max(last, Settle(c[cpu], since, now));
  }
  return reported;
}

void Tracker::HoldersChanged(const std::map<uint32_t, std::string>& holders) {
  std::lock_guard<std::mutex> g(mu);
  std::map<std::string, uint32_t> nums;
  bool newRecord = false;
  for (const auto& [cpu, id] : holders) {
    if (nums.contains(id)) continue;
    auto it = numbers.find(id);
    newRecord = newRecord || it == numbers.end();
    // A holder that stays keeps its number; one that left and comes back gets a new one.
    nums[id] = it != numbers.end() ? it->second : nextNumber++;
  }
  numbers = std::move(nums);
  if (newRecord) findDirsNoLock();
  pushCgroupsNoLock();

  // Every CPU held now is read, for the baselines of those the change gives a record.
  for (const auto& [cpu, id] : holders) reported.try_emplace(cpu);
  // One instant serves for the reading, the new records' start and the watch, so they all begin
  // together.
  const uint64_t now = src.Now();
  Result<std::map<uint32_t, Figures>> figures = readNoLock(now);
  if (!figures.Ok()) {
    log::Warnf("noise: cannot read the counters: %s", figures.Err().Message().c_str());
  }
  std::map<uint32_t, heldCpu> next;
  std::map<uint32_t, kernel::CpuWatch> watch;
  for (const auto& [cpu, id] : holders) {
    auto it = held.find(cpu);
    if (it != held.end() && it->second.holder == id) {
      // An unchanged holder keeps its start and baseline, so its figures run on.
      next[cpu] = it->second;
    } else {
      heldCpu h{.holder = id, .since = now};
      if (figures.Ok() && figures.Value().contains(cpu)) h.baseline = figures.Value().at(cpu);
      next[cpu] = h;
    }
    watch[cpu] = {.holder = numbers.at(id), .since = next[cpu].since};
  }
  src.Watch(watch);
  // Replaced last, because readNoLock above still needs the previous holders' start times to
  // settle their running tasks.
  held = std::move(next);
}

void Tracker::ContainerCgroupsFound(const std::vector<std::string>& found) {
  std::lock_guard<std::mutex> g(mu);
  if (found == dirs) return;
  dirs = found;
  pushCgroupsNoLock();
}

Result<std::vector<CpuSince>> Tracker::SinceRecords() {
  std::lock_guard<std::mutex> g(mu);
  const uint64_t now = src.Now();
  Result<std::map<uint32_t, Figures>> figures = readNoLock(now);
  if (!figures.Ok()) return figures.Err();
  std::vector<CpuSince> out;
  // The lookup by at finds every held CPU, as readNoLock enters them all in the totals first.
  for (const auto& [cpu, h] : held) {
    out.push_back({.cpu = cpu,
                   .holder = h.holder,
                   .elapsedNs = now > h.since ? now - h.since : 0,
                   .figures = Minus(figures.Value().at(cpu), h.baseline)});
  }
  return out;
}

Result<std::vector<CpuTotal>> Tracker::Totals() {
  std::lock_guard<std::mutex> g(mu);
  Result<std::map<uint32_t, Figures>> figures = readNoLock(src.Now());
  if (!figures.Ok()) return figures.Err();
  std::vector<CpuTotal> out;
  // Includes CPUs that were held once and no longer are.
  for (const auto& [cpu, f] : figures.Value()) out.push_back({.cpu = cpu, .figures = f});
  return out;
}

}  // namespace tarvi::noise
