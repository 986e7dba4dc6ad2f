#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"
#include "utils/roots.h"

namespace tarvi::store {

/// The runtime store: a table from registered name to a JSON value, mirrored as a whole into
/// the state file (StateFile(roots)). Every operation takes `lock` exclusively; the store calls
/// out to nobody while holding it, so callers may hold their own lock around a call.
class Storage {
 public:
  explicit Storage(const Roots& roots);

  /// The process-wide store on the real paths, created on first use.
  static Storage& GetInstance();

  /// Loads the state file into the table. Absent file: success. Returns kErrLoad when the file
  /// cannot be read or decoded (the table is then left as it was).
  Error Init();
  /// Registers a name with an empty object and writes the file; a known name writes nothing.
  Error Register(const std::string& name);
  /// The name's value (a copy), or null when the name is not registered.
  nlohmann::json GetStorage(const std::string& name);
  /// Replaces the name's value (kErrNotRegister for unknown names) and rewrites the file.
  Error SyncStorage(const std::string& name, nlohmann::json value);
  /// SyncStorage for a value the caller encoded itself (compact JSON), so that its object
  /// members keep the caller's order in the file; kErrWrite when the text is not JSON.
  Error SyncStorageEncoded(const std::string& name, const std::string& encoded);

  /// Copies the state file, as it is now, to "<state file>.bad" (replacing an older copy), for
  /// records the owner cannot take in and the next write would drop. Returns the copy's path.
  Result<std::string> KeepCopy();

  static const Error kErrNotRegister;  // "plugin not register"
  static const Error kErrLoad;         // "load runtime.json failed"
  static const Error kErrWrite;        // "write to runtime.json failed"

  std::shared_mutex lock;
  const std::string path;

 private:
  Error load();                                              // caller holds lock
  // `encoded`, when not empty, is written to the file in place of the value's own encoding.
  Error update(const std::string& name, nlohmann::json value, std::string encoded = {});
  std::string encodeNolock() const;                          // caller holds lock
  Error syncNolock();                                        // caller holds lock

  nlohmann::json regs = nlohmann::json::object();
  std::map<std::string, std::string> encodedRegs;  // caller-encoded values, by name
  // The file held content that could not be decoded; it is moved aside before the next write.
  bool badFile = false;
};

}  // namespace tarvi::store
