// Rebuilds the plugin's tables from the store's "cpuiso" entry at start-up (all records or
// none), then finishes the creates and destroys the last run left cut short.

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "plugins/cpuiso/cpuiso.h"
#include "store/storage.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tarvi::plugins::cpuiso {
namespace {

// A stored CPU number as the daemon has always read it: truncated toward zero to a 64-bit
// integer, whose low 32 bits are the CPU. Numbers outside the 64-bit range (only a damaged
// file holds them) are refused rather than folded onto some CPU.
bool cpuFromNumber(const nlohmann::json& v, uint32_t* out) {
  double d = v.get<double>();
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  auto i = static_cast<int64_t>(std::trunc(d));
  *out = static_cast<uint32_t>(static_cast<uint64_t>(i));
  return true;
}

// One stored record. Logs what was wrong and answers nothing on a malformed record.
std::optional<isoItem> parseRecord(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 2) {
    log::Errorf("parse restored failed!");
    return std::nullopt;
  }
  isoItem item;
  for (const auto& [key, v] : value.items()) {
    if (key == "UserID" && v.is_string()) {
      item.UserID = v.get<std::string>();
    } else if (key == "CPUList" && v.is_array()) {
      for (const auto& e : v) {
        uint32_t c;
        if (!e.is_number()) {
          log::Errorf("parse restored failed!cpulist type:%s", e.type_name());
          return std::nullopt;
        }
        if (!cpuFromNumber(e, &c)) {
          log::Errorf("parse restored failed!cpulist value:%s", EncodeJSON(e).c_str());
          return std::nullopt;
        }
        item.CPUList.push_back(c);
      }
    } else if (key == "CPUList" && v.is_null()) {
      // What a record with an empty list is written as.
    } else {
      log::Errorf("parse restored failed!key:%s, type value:%s", key.c_str(), v.type_name());
      return std::nullopt;
    }
  }
  return item;
}

std::string dumpItems(const std::map<std::string, std::shared_ptr<const isoItem>>& items) {
  std::string out = "map[";
  for (const auto& [id, item] : items) {
    if (out.size() > 4) out += ' ';
    out += id + ":{UserID:" + item->UserID + " CPUList:" + FormatList(item->CPUList) + "}";
  }
  return out + "]";
}

std::string dumpCpus(const std::map<uint32_t, std::string>& cpus) {
  std::string out = "map[";
  for (const auto& [c, id] : cpus) {
    if (out.size() > 4) out += ' ';
    out += std::to_string(c) + ":" + id;
  }
  return out + "]";
}

}  // namespace

void Cpuiso::loadManual() {
  if (Error err = manual.Load(); err) {
    log::Warnf("manual isolation marks could not be read, every record is swept as usual: %s",
               err.Message().c_str());
    return;
  }
  for (const std::string& id : manual.Ids()) {
    if (findItem(id)) continue;
    if (Error err = manual.Remove(id); err) {
      log::Warnf("dropping the manual mark of %s failed: %s", id.c_str(), err.Message().c_str());
    }
  }
}

Error Cpuiso::restore() {
  nlohmann::json stored = storage.GetStorage(pluginName);
  if (!stored.is_object()) {
    log::Errorf("internal error!");
    return kErrRestore;
  }
  if (stored.empty()) {
    log::Infof("nothing to be restore!");
    return {};
  }
  log::Debugf("stored:%s,len:%zu", EncodeJSON(stored).c_str(), stored.size());

  std::map<std::string, itemPtr> items;
  for (const auto& [name, value] : stored.items()) {
    std::optional<isoItem> item = parseRecord(value);
    if (!item) return kErrRestore;
    for (uint32_t c : item->CPUList) {
      if (c >= cpus::kMaxCpus) {
        log::Warnf("cpu %u of container %s is beyond cpu %u and is not enforced", c,
                   item->UserID.c_str(), cpus::kMaxCpus - 1);
      }
    }
    std::string id = item->UserID;
    items[id] = std::make_shared<const isoItem>(std::move(*item));
  }

  std::unique_lock<std::shared_mutex> g(lock);
  itemsMap = items;
  for (const auto& [id, item] : itemsMap) {
    for (uint32_t c : item->CPUList) {
      auto it = isolatedMap.find(c);
      if (it != isolatedMap.end()) {
        log::Warnf("cpu %u has held by container %s, and hold by %s now", c, it->second.c_str(),
                   id.c_str());
      }
      isolatedMap[c] = id;
    }
  }
  tableChangedNoLock();
  log::Debugf("after restored:\nitems:\n%s,isolated:\n%s", dumpItems(itemsMap).c_str(),
              dumpCpus(isolatedMap).c_str());
  return {};
}

void Cpuiso::finishIntents() {
  Result<std::vector<std::pair<uint64_t, Intent>>> left = intents.Adopt();
  if (!left.Ok()) {
    log::Errorf("cannot finish the creates and destroys cut short: %s",
                left.Err().Message().c_str());
    return;
  }
  enforce::Enforcer::Walk walk = enforcer.Hold();
  for (const auto& [token, in] : left.Value()) {
    // What a restored record holds stays isolated; the rest no record explains any more.
    std::vector<uint32_t> giveBack, kept;
    {
      std::unique_lock<std::shared_mutex> g(lock);
      for (uint32_t c : in.CPUList) {
        std::vector<uint32_t>& to = isolatedMap.contains(c) ? kept : giveBack;
        if (std::find(to.begin(), to.end(), c) == to.end()) to.push_back(c);
      }
    }
    const std::string back = FormatList(giveBack), held = FormatList(kept);
    if (!giveBack.empty()) {
      if (Error err = doDestroyIso(giveBack); err) {
        // Left in the file for the next start.
        log::Warnf("cannot give back cpus %s of the interrupted %s of container %s: %s",
                   back.c_str(), IntentKindName(in.kind), in.UserID.c_str(),
                   err.Message().c_str());
        continue;
      }
    }
    log::Infof("finished the interrupted %s of container %s: gave back cpus %s, kept cpus %s "
               "that a record holds",
               IntentKindName(in.kind), in.UserID.c_str(), back.c_str(), held.c_str());
    if (Error err = intents.End(token); err) {
      log::Warnf("cannot clear the intent of the %s of container %s: %s",
                 IntentKindName(in.kind), in.UserID.c_str(), err.Message().c_str());
    }
  }
}

}  // namespace tarvi::plugins::cpuiso
