// The periodic sweep: every fast period it drops records of containers that no longer run and
// moves the tasks of the container cgroups, and those the escape thread left, off isolated CPUs;
// every slow period, and when the escape thread asks, it moves every task on the host off them.
// The steps never overlap.

#include <algorithm>
#include <optional>

#include "plugins/cpuiso/cpuiso.h"
#include "utils/container.h"
#include "utils/log.h"

namespace tarvi::plugins::cpuiso {

void Cpuiso::StartCollect() {
  using clock = std::chrono::steady_clock;
  log::Debugf("%s start collect.", pluginName.c_str());
  const clock::time_point start = clock::now();
  clock::time_point nextTick = start + slowPeriod;
  enforcer.StartEvents();
  auditContainers();
  std::unique_lock<std::mutex> g(sweepMu);
  clock::time_point nextStep = start + fastPeriod;
  for (;;) {
    // A pass the escape thread asked for runs when passes may run again, between the steps.
    std::optional<clock::time_point> asked;
    clock::time_point due;
    for (;;) {
      passAsked = false;
      asked = enforcer.RequestedPassAt();
      due = std::min(nextTick, nextStep);
      if (asked) due = std::min(due, *asked);
      sweepCv.wait_until(g, due, [&] { return stopRaised || passAsked || clock::now() >= due; });
      if (stopRaised || clock::now() >= due) break;
    }
    if (stopRaised) break;
    const clock::time_point now = clock::now();
    g.unlock();
    if (now >= nextTick) {
      // The tick keeps its phase; ticks missed while busy collapse into this one.
      nextTick = start + ((now - start) / slowPeriod + 1) * slowPeriod;
      if (Error err = expelAllProcess(); err) {
        log::Errorf("expel all process failed:%s", err.Message().c_str());
      }
      enforcer.ForgetContainerDirs();
      auditContainers();
      nextStep = clock::now() + fastPeriod;
    } else if (now >= nextStep) {
      collectIsolation();
      if (Error err = expelNewContainer(); err) {
        log::Errorf("expel new container failed:%s", err.Message().c_str());
      }
      enforcer.CorrectDeferred();
      nextStep = clock::now() + fastPeriod;
    } else if (asked && now >= *asked) {
      if (Error err = enforcer.RunRequestedPass(); err) {
        log::Errorf("expel all process failed:%s", err.Message().c_str());
      }
    }
    g.lock();
  }
  g.unlock();
  enforcer.StopEvents();
  g.lock();
  sweepDone = true;
  sweepCv.notify_all();
}

void Cpuiso::StopCollect() {
  log::Debugf("%s stop collect", pluginName.c_str());
  std::unique_lock<std::mutex> g(sweepMu);
  stopRaised = true;
  sweepCv.notify_all();
  sweepCv.wait(g, [&] { return sweepDone; });
}

void Cpuiso::collectIsolation() {
  std::vector<std::string> stale;
  {
    std::unique_lock<std::shared_mutex> g(lock);
    for (const auto& [id, item] : itemsMap) {
      if (!IsContainerRunning(runtimeRoots, item->UserID)) stale.push_back(item->UserID);
    }
  }
  for (const std::string& id : stale) {
    // A record kept by hand has no runtime state to be found; only its destroy removes it.
    if (manual.Has(id)) continue;
    log::Infof("container %s is gone: no runtime state root holds it; dropping its isolation "
               "record",
               id.c_str());
    if (Error err = destroyIsolationEnv(id); err) {
      log::Errorf("isolation GC for %s failed:%s", id.c_str(), err.Message().c_str());
    }
  }
}

void Cpuiso::auditContainers() {
  std::vector<Unisolated> found = FindUnisolated(
      runtimeRoots, [this](const std::string& id) { return findItem(id) != nullptr; },
      &auditCache);
  observer.UnisolatedFound(found.size());
  std::unique_lock<std::shared_mutex> g(lock);
  unisolated = std::move(found);
}

std::vector<Unisolated> Cpuiso::UnisolatedContainers() {
  std::unique_lock<std::shared_mutex> g(lock);
  return unisolated;
}

std::vector<enforce::Holder> Cpuiso::strangerHolders() {
  std::unique_lock<std::shared_mutex> g(lock);
  std::vector<enforce::Holder> out;
  for (const auto& [id, item] : itemsMap) {
    out.push_back({.id = id, .cpus = cpus::MaskFromList(item->CPUList), .manual = manual.Has(id)});
  }
  return out;
}

std::vector<enforce::Stranger> Cpuiso::Strangers() { return enforcer.Strangers(); }

cpuSet Cpuiso::isolatedMask() {
  std::unique_lock<std::shared_mutex> g(lock);
  return isolatedMaskNoLock();
}

cpuSet Cpuiso::isolatedMaskNoLock() {
  cpuSet mask;
  // Numbers beyond the mask can only come from a stored record; they are not enforced.
  for (const auto& [cpu, id] : isolatedMap) mask.Set(cpu);
  return mask;
}

Error Cpuiso::expelAllProcess() { return enforcer.HostPass(); }

Error Cpuiso::expelNewContainer() { return enforcer.ContainerStep(); }

}  // namespace tarvi::plugins::cpuiso
