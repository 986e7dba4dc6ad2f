#pragma once

#include <mutex>
#include <set>
#include <string>

#include "utils/error.h"

// The isolation records an operator made by hand (tarvictl isolation create --manual): no
// runtime state root holds their IDs, so the sweep must not drop them. The marks live in a file
// of their own beside the store, whose format stays as it is.
namespace tarvi::plugins::cpuiso {

/// The file's text: a compact JSON array of the IDs, ascending.
std::string EncodeManual(const std::set<std::string>& ids);
/// The IDs of a file's text; "invalid manual file: ..." for anything EncodeManual does not write.
Result<std::set<std::string>> ParseManual(const std::string& text);

/// The marked IDs, mirrored into one file that is replaced atomically on every change.
/// Thread-safe; its lock guards only the set and the file and is taken last.
class ManualMarks {
 public:
  /// Marks kept in the file at `path`; nothing is read or written before the first call.
  explicit ManualMarks(std::string path);
  ManualMarks(const ManualMarks&) = delete;
  ManualMarks& operator=(const ManualMarks&) = delete;

  /// Reads the file an earlier run left; none when there is no file, the read's or parse's
  /// error otherwise (the marks then start empty).
  Error Load();
  /// Marks `id` and rewrites the file; the mark stays even when the write fails.
  Error Add(const std::string& id);
  /// Unmarks `id` and rewrites the file; nothing is written for an ID not marked.
  Error Remove(const std::string& id);
  /// Whether `id` is marked.
  bool Has(const std::string& id);
  /// Every marked ID, ascending.
  std::set<std::string> Ids();

 private:
  Error writeNoLock();  // caller holds lock

  const std::string path;
  std::mutex lock;  // guards ids and the file
  std::set<std::string> ids;
};

}  // namespace tarvi::plugins::cpuiso
