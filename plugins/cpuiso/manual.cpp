/*
 * Keeps a set of marked IDs in memory and mirrors it to a JSON file. Load fills the set from disk;
 * Add and Remove change the set first, then write it out whole through writeNoLock. One lock is
 * held across both steps, so two changes cannot reach the file in the wrong order.
 */
#include "plugins/cpuiso/manual.h"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::plugins::cpuiso {

std::string EncodeManual(const std::set<std::string>& ids) {
  nlohmann::json doc = nlohmann::json::array();
  for (const std::string& id : ids) doc.push_back(id);
  return EncodeJSON(doc);
}

Result<std::set<std::string>> ParseManual(const std::string& text) {
  // With exceptions turned off, bad text yields a discarded value, which becomes an Error below.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return Error("invalid manual file: not a JSON array");
  }
  std::set<std::string> out;
  for (const auto& v : doc) {
    if (!v.is_string()) return Error("invalid manual file: an entry is not a string");
    out.insert(v.get<std::string>());
  }
  return out;
}

ManualMarks::ManualMarks(std::string path) : path(std::move(path)) {}

Error ManualMarks::Load() {
  std::lock_guard<std::mutex> g(lock);
  ids.clear();
  // No file: nothing was ever kept by hand.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
  // An access failure other than ENOENT also gets here, so it is not mistaken for an absent file.
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return text.Err();
  Result<std::set<std::string>> parsed = ParseManual(text.Value());
  if (!parsed.Ok()) return parsed.Err();
  ids = parsed.TakeValue();
  return {};
}

Error ManualMarks::Add(const std::string& id) {
  std::lock_guard<std::mutex> g(lock);
  // An ID already marked is still written out, so repeating Add retries a failed write.
  ids.insert(id);
  return writeNoLock();
}

Error ManualMarks::Remove(const std::string& id) {
  std::lock_guard<std::mutex> g(lock);
  if (ids.erase(id) == 0) return {};
  return writeNoLock();
}

bool ManualMarks::Has(const std::string& id) {
  std::lock_guard<std::mutex> g(lock);
  return ids.count(id) != 0;
}

std::set<std::string> ManualMarks::Ids() {
  std::lock_guard<std::mutex> g(lock);
  return ids;
}

Error ManualMarks::writeNoLock() { return ReplaceFile(path, EncodeManual(ids)); }

}  // namespace tarvi::plugins::cpuiso
