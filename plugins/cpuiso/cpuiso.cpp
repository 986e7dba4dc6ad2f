#include "plugins/cpuiso/cpuiso.h"

#include <algorithm>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <nlohmann/json.hpp>

#include "cpus/cpu_list.h"
#include "plugins/cpuiso/request_check.h"
#include "plugins/cpuiso/rpc.h"
#include "store/storage.h"
#include "utils/container.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/threads.h"

namespace tarvi::plugins::cpuiso {

const Error Cpuiso::kErrConflict("conflict happened in data of isolation ");
const Error Cpuiso::kErrNotExist("container not exist");
const Error Cpuiso::kErrCreate("create isolation env failed");
const Error Cpuiso::kErrSaveDB("save to db failed");
const Error Cpuiso::kErrTooMany("too many errors happen");
const Error Cpuiso::kErrRestore("restore from db failed");
const Error Cpuiso::kErrNoIsolationInfo("create request carries no isolationinfo");

namespace {

const char* listText(const std::vector<uint32_t>& cpus, std::string& buf) {
  buf = FormatList(cpus);
  return buf.c_str();
}

}  // namespace

Cpuiso::Cpuiso(const Deps& deps)
    : roots(deps.roots),
      storage(*deps.storage),
      fastPeriod(deps.fastPeriod),
      slowPeriod(deps.slowPeriod),
      syncDelay(deps.syncDelay),
      runtimeRoots(deps.sources.runtimeRoots.empty() ? DefaultRuntimeRoots(deps.roots)
                                                     : deps.sources.runtimeRoots),
      reservedText(deps.reservedCpus),
      reserved([&] {
        Result<cpuSet> r = cpus::ParseCpuList(deps.reservedCpus);  // checked by the options
        return r.Ok() ? r.Value() : cpuSet{};
      }()),
      intents(IntentFile(deps.roots)),
      manual(ManualFile(deps.roots)),
      observer(deps.observer != nullptr ? *deps.observer : observe::NoObserver()),
      noiseTracker(deps.noise),
      enforcer({.roots = deps.roots,
                .ops = deps.ops,
                .kernel = deps.kernel,
                .irqSteering = deps.irqSteering,
                .observer = deps.observer,
                .containerCgroups = deps.sources.cgroupPatterns,
                .escapePriority = deps.escapePriority,
                .wakeSweep =
                    [this] {
                      std::lock_guard<std::mutex> g(sweepMu);
                      passAsked = true;
                      sweepCv.notify_all();
                    },
                .holders = [this] { return strangerHolders(); },
                .strangers = deps.strangers},
               [this] { return isolatedMask(); }) {}

Cpuiso::~Cpuiso() = default;

Cpuiso& Cpuiso::GetInstance(const Deps& deps) {
  static Cpuiso* instance = new Cpuiso(deps);
  return *instance;
}

std::string Cpuiso::Name() { return pluginName; }

Error Cpuiso::Register(grpc::ServerBuilder& builder) {
  if (!rpc) rpc = NewRPCService(*this);
  builder.RegisterService(rpc.get());
  log::Debugf("plugin [%s] is registered.", pluginName.c_str());
  return {};
}

Error Cpuiso::Init() {
  if (Error err = storage.Register(pluginName); err) return err;
  Error err = restore();
  loadManual();
  {
    // The give-backs an earlier run left unfinished use what it remembered of the tasks.
    enforce::Enforcer::Walk walk = enforcer.Hold();
    enforcer.LoadMasksNoLock();
  }
  // Even after a failed restore: its records are not enforced, so a CPU they listed is not
  // theirs to keep either.
  finishIntents();
  {
    enforce::Enforcer::Walk walk = enforcer.Hold();
    std::vector<uint32_t> held;
    for (const auto& [cpu, id] : GetIsolatedCpus()) held.push_back(cpu);
    enforcer.StartedNoLock(held);
  }
  if (err) {
    observer.RestoreFailed();
    // The table starts empty and the next write would drop the stored records, with the CPUs
    // they hold never given back: keep the file for the operator.
    Result<std::string> kept = storage.KeepCopy();
    if (kept.Ok()) {
      log::Errorf("stored isolation records could not be restored; kept a copy in %s",
                  kept.Value().c_str());
    } else {
      log::Errorf("stored isolation records could not be restored, and no copy was kept: %s",
                  kept.Err().Message().c_str());
    }
    return err;
  }
  log::Debugf("plugin [%s] is initialized.", pluginName.c_str());
  return {};
}

Error Cpuiso::CreateCPUIsolation(const std::optional<isoItem>& item) {
  return Create(item, "").err;
}

Cpuiso::Created Cpuiso::Create(const std::optional<isoItem>& item, const std::string& caller) {
  static const std::vector<uint32_t> kNone;
  std::string buf;
  // Formatted only when it is logged: a caller's list may be huge until it is refused.
  if (log::Enabled(log::Level::Debug)) {
    log::Debugf("[API]:CreateCPUIsolation is called!cid:%s, cpus:%s",
                item ? item->UserID.c_str() : "", listText(item ? item->CPUList : kNone, buf));
  }
  if (!item) {
    log::Errorf("[API]:CreateCPUIsolation refused: %s", kErrNoIsolationInfo.Message().c_str());
    return {.err = kErrNoIsolationInfo};
  }
  // A larger number than the masks hold is refused before anything is recorded.
  for (uint32_t c : item->CPUList) {
    if (c >= cpus::kMaxCpus) {
      Error err = Error::Format("cpu %u is out of range, the highest cpu supported is %u", c,
                                cpus::kMaxCpus - 1);
      log::Errorf("[API]:CreateCPUIsolation refused: %s", err.Message().c_str());
      return {.err = err};
    }
  }
  // The CPUs the node keeps for its own services (the kubelet, the runtime) are never isolated.
  for (uint32_t c : item->CPUList) {
    if (reserved.Has(c)) {
      Error err = Error::Format("cpu %u is reserved for the system (--reserved-cpus %s)", c,
                                reservedText.c_str());
      log::Errorf("[API]:CreateCPUIsolation refused: %s", err.Message().c_str());
      return {.err = err};
    }
  }
  return createIsolationEnv(std::make_shared<const isoItem>(*item), caller);
}

Cpuiso::Created Cpuiso::refuseInvalid(const Error& err, const std::string& caller) {
  log::Warnf("[API]:CreateCPUIsolation refused the request of %s: %s",
             caller.empty() ? "an unnamed caller" : caller.c_str(), err.Message().c_str());
  return {.err = err, .invalid = true};
}

Error Cpuiso::CreateCheckedCPUIsolation(const std::optional<isoItem>& item, bool byHand) {
  return CreateChecked(item, byHand, "").err;
}

Cpuiso::Created Cpuiso::CreateChecked(const std::optional<isoItem>& item, bool byHand,
                                      const std::string& caller) {
  if (item && !byHand && !IsContainerRunning(runtimeRoots, item->UserID)) {
    std::string roots;
    for (const std::string& r : runtimeRoots) roots += (roots.empty() ? "" : ", ") + r;
    Error err = Error::Format(
        "container %s is not running under any runtime root (%s); give --manual to keep a "
        "record by hand",
        item->UserID.c_str(), roots.c_str());
    log::Errorf("[API]:CreateCPUIsolation refused: %s", err.Message().c_str());
    return {.err = err};
  }
  // Marked before the record exists, so that no sweep in between takes it for a stopped
  // container.
  if (item && byHand) {
    if (Error err = manual.Add(item->UserID); err) {
      log::Warnf("keeping the manual mark of %s failed: %s", item->UserID.c_str(),
                 err.Message().c_str());
    }
  }
  Created created = Create(item, caller);
  if (created.err && item && byHand && !findItem(item->UserID)) {
    if (Error rm = manual.Remove(item->UserID); rm) {
      log::Warnf("dropping the manual mark of %s failed: %s", item->UserID.c_str(),
                 rm.Message().c_str());
    }
  }
  return created;
}

std::vector<std::string> Cpuiso::ManualIds() {
  std::set<std::string> ids = manual.Ids();
  return {ids.begin(), ids.end()};
}

Error Cpuiso::DestroyCPUIsolation(const std::string& id) {
  log::Debugf("[API]:DestroyCPUIsolation is called!cid:%s", id.c_str());
  return destroyIsolationEnv(id);
}

std::vector<isoItem> Cpuiso::GetCPUIsolationInfo() {
  log::Debugf("[API]:GetCPUIsolationInfo is called!");
  std::vector<isoItem> out;
  for (const auto& [id, item] : getIsolationEnv()) out.push_back(*item);
  return out;
}

std::map<uint32_t, std::string> Cpuiso::GetIsolatedCpus() {
  std::unique_lock<std::shared_mutex> g(lock);
  return isolatedMap;
}

Result<std::optional<std::vector<noise::CpuSince>>> Cpuiso::GetCPUNoise() {
  if (noiseTracker == nullptr) return std::optional<std::vector<noise::CpuSince>>();
  Result<std::vector<noise::CpuSince>> r = noiseTracker->SinceRecords();
  if (!r.Ok()) return r.Err();
  return std::optional<std::vector<noise::CpuSince>>(r.TakeValue());
}

Cpuiso::TableSizes Cpuiso::Sizes() {
  std::unique_lock<std::shared_mutex> g(lock);
  return {.records = itemsMap.size(), .cpus = isolatedMap.size()};
}

void Cpuiso::tableChangedNoLock() {
  enforcer.Watch(isolatedMaskNoLock());
  observer.TableSized(itemsMap.size(), isolatedMap.size());
  observer.HoldersChanged(isolatedMap);
}

Cpuiso::Created Cpuiso::createIsolationEnv(const itemPtr& item, const std::string& caller) {
  const std::string& id = item->UserID;
  std::string buf;
  // Read afresh: the root cpuset follows CPU hot-plug. A list longer than the host has CPUs is
  // refused before anything looks at its entries one by one.
  const HostCpus host = ReadHostCpus(roots);
  if (Error err = CheckRequestLength(item->CPUList.size(), host); err) {
    return refuseInvalid(err, caller);
  }
  checkRepeatCPU(*item);
  existResult exist = checkExistEnv(id, &item->CPUList);
  if (exist.present) {
    log::Infof("isolate env for container %s is exist.", id.c_str());
    return {.err = exist.err};
  }
  // After the record's own answers (the same request again, a conflicting one), which stay
  // what they were.
  if (Error err = CheckRequestCpus(item->CPUList, host); err) return refuseInvalid(err, caller);
  // On disk before addItem: from there on the sweep's walks may take the CPUs too.
  PendingIntent intent(intents,
                       {.kind = IntentKind::Create, .UserID = id, .CPUList = item->CPUList});
  addItem(item);
  log::Debugf("begin create isolate env for container %s, cpus:%s", id.c_str(),
              listText(item->CPUList, buf));

  bool enforced = true;
  bool saved = true;
  RunBoth(
      [&] {
        enforce::Enforcer::Walk walk = enforcer.Hold();
        // A destroy that ran first has given back what no record holds any more; removing it
        // again here would take it from every task for good.
        if (Error err = doCreateIso(stillHeld(item->CPUList)); err) {
          enforced = false;
          log::Errorf("%s", err.Message().c_str());
        }
        log::Debugf("doCreateIso done");
      },
      [&] {
        if (syncDelay.count() > 0) std::this_thread::sleep_for(syncDelay);
        if (Error err = syncToDB(); err) {
          saved = false;
          log::Errorf("%s", err.Message().c_str());
        }
        log::Debugf("saveToDB done");
      });
  log::Debugf("end create isolate env for container %s, cpus:%s", id.c_str(),
              listText(item->CPUList, buf));

  if (enforced && saved) {
    log::Infof("Successfully create isolation env for container %s, cpus:%s", id.c_str(),
               listText(item->CPUList, buf));
    return {};
  }
  {
    // Give back what this record alone held, also what earlier passes of a failed enforcement
    // had already moved: no record holds those CPUs any more.
    enforce::Enforcer::Walk walk = enforcer.Hold();
    std::vector<uint32_t> released = delItem(item);
    if (Error err = doDestroyIso(released); err) {
      log::Warnf("roll back the isolated operation.err:%s", err.Message().c_str());
    }
  }
  if (saved) {
    if (Error err = syncToDB(); err) {
      log::Warnf("roll back the save db operation failed.err:%s", err.Message().c_str());
    }
    return {.err = kErrCreate};
  }
  return {.err = enforced ? kErrSaveDB : kErrTooMany};
}

Error Cpuiso::destroyIsolationEnv(const std::string& id) {
  std::string buf;
  itemPtr item;
  std::optional<PendingIntent> intent;  // held until the store no longer lists the record
  {
    // The lookup, the give-back and the drop form one step among the walks, so two destroys of
    // one container cannot both give back, and no walk runs between give-back and drop.
    enforce::Enforcer::Walk walk = enforcer.Hold();
    item = findItem(id);
    if (!item) {
      log::Errorf("container %s have not held any isolated env", id.c_str());
      return kErrNotExist;
    }
    intent.emplace(intents,
                   Intent{.kind = IntentKind::Destroy, .UserID = id, .CPUList = item->CPUList});
    // Dropped first, so that a create of the same container arriving now is not answered by
    // this record; CPUs that another record also lists stay isolated.
    if (Error err = doDestroyIso(delItem(item)); err) {
      log::Warnf("doDestroyIso failed! cid:%s, cpus:%s", id.c_str(), listText(item->CPUList, buf));
    }
  }
  if (Error err = syncToDB(); err) {
    log::Warnf("rmFromDB failed! cid:%s, cpus:%s", id.c_str(), listText(item->CPUList, buf));
  }
  if (Error err = manual.Remove(id); err) {
    log::Warnf("dropping the manual mark of %s failed: %s", id.c_str(), err.Message().c_str());
  }
  log::Infof("End destroy isolation env for container %s, cpus:%s", id.c_str(),
             listText(item->CPUList, buf));
  return {};
}

void Cpuiso::checkRepeatCPU(const isoItem& item) {
  std::unique_lock<std::shared_mutex> g(lock);
  for (uint32_t c : item.CPUList) {
    auto it = isolatedMap.find(c);
    if (it != isolatedMap.end() && it->second != item.UserID) {
      log::Warnf(
          "cpu %u is hold by container %s, Please check if there is an error in the PaaS "
          "level.",
          c, it->second.c_str());
    }
  }
}

Cpuiso::existResult Cpuiso::checkExistEnv(const std::string& id,
                                          const std::vector<uint32_t>* cpus) {
  std::unique_lock<std::shared_mutex> g(lock);
  auto it = itemsMap.find(id);
  if (it == itemsMap.end()) return {};
  const std::vector<uint32_t>& stored = it->second->CPUList;
  // sliceCmp: same length, same numbers in the same places.
  if (cpus == nullptr || *cpus == stored) return {.present = true, .stored = stored};
  std::string a, b;
  log::Errorf("container has held cpu %s, but assign cpu %s now", listText(stored, a),
              listText(*cpus, b));
  return {.present = true, .stored = stored, .err = kErrConflict};
}

void Cpuiso::addItem(const itemPtr& item) {
  std::unique_lock<std::shared_mutex> g(lock);
  updateCpusNoLock(item->UserID, item->CPUList, true);
  itemsMap[item->UserID] = item;
  tableChangedNoLock();
}

std::vector<uint32_t> Cpuiso::delItem(const itemPtr& item) {
  std::unique_lock<std::shared_mutex> g(lock);
  auto it = itemsMap.find(item->UserID);
  // A record that was destroyed and created anew meanwhile is not this one's to drop.
  if (it == itemsMap.end() || it->second != item) return {};
  itemsMap.erase(it);
  updateCpusNoLock(item->UserID, item->CPUList, false);
  tableChangedNoLock();
  std::vector<uint32_t> released;
  for (uint32_t c : item->CPUList) {
    if (!isolatedMap.contains(c) &&
        std::find(released.begin(), released.end(), c) == released.end()) {
      released.push_back(c);
    }
  }
  return released;
}

void Cpuiso::updateCpusNoLock(const std::string& id, const std::vector<uint32_t>& cpus, bool add) {
  for (uint32_t c : cpus) {
    if (add) {
      isolatedMap[c] = id;
      continue;
    }
    // The CPU stays isolated while any record lists it, and then names one of those records.
    const isoItem* other = nullptr;
    for (const auto& [otherId, rec] : itemsMap) {
      if (otherId != id &&
          std::find(rec->CPUList.begin(), rec->CPUList.end(), c) != rec->CPUList.end()) {
        other = rec.get();
        break;
      }
    }
    auto it = isolatedMap.find(c);
    if (other == nullptr) {
      if (it != isolatedMap.end()) isolatedMap.erase(it);
    } else if (it == isolatedMap.end() || it->second == id) {
      isolatedMap[c] = other->UserID;
    }
  }
}

Cpuiso::itemPtr Cpuiso::findItem(const std::string& id) {
  std::unique_lock<std::shared_mutex> g(lock);
  auto it = itemsMap.find(id);
  return it == itemsMap.end() ? nullptr : it->second;
}

std::vector<uint32_t> Cpuiso::stillHeld(const std::vector<uint32_t>& cpus) {
  std::unique_lock<std::shared_mutex> g(lock);
  std::vector<uint32_t> held;
  for (uint32_t c : cpus) {
    if (isolatedMap.contains(c)) held.push_back(c);
  }
  return held;
}

Error Cpuiso::syncToDB() {
  std::unique_lock<std::shared_mutex> g(lock);
  // Encoded here rather than by the store so that each record reads UserID, then CPUList.
  std::string doc = "{";
  for (const auto& [id, item] : itemsMap) {
    if (doc.size() > 1) doc += ',';
    doc += EncodeJSON(nlohmann::json(id));
    doc += R"(:{"UserID":)";
    doc += EncodeJSON(nlohmann::json(item->UserID));
    doc += R"(,"CPUList":)";
    if (item->CPUList.empty()) {
      doc += "null";
    } else {
      char sep = '[';
      for (uint32_t c : item->CPUList) {
        doc += sep;
        doc += std::to_string(c);
        sep = ',';
      }
      doc += ']';
    }
    doc += '}';
  }
  doc += '}';
  return storage.SyncStorageEncoded(pluginName, doc);
}

std::map<std::string, Cpuiso::itemPtr> Cpuiso::getIsolationEnv() {
  std::unique_lock<std::shared_mutex> g(lock);
  return itemsMap;
}

Error Cpuiso::doCreateIso(const std::vector<uint32_t>& cpus) {
  std::string buf;
  log::Debugf("doCreateIso is called. cpus:%s", listText(cpus, buf));
  return enforcer.RemoveNoLock(cpus);
}

Error Cpuiso::doDestroyIso(const std::vector<uint32_t>& cpus) {
  std::string buf;
  log::Debugf("doDestroyIso is called. cpus:%s", listText(cpus, buf));
  return enforcer.GiveBackNoLock(cpus);
}

}  // namespace tarvi::plugins::cpuiso
