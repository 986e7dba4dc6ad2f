#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

// The write-ahead record of the creates and destroys under way: the CPUs each is about to take
// from, or give back to, every other task. A create's walk may end before its store write, and a
// destroy's record may be stored away before its give-back ends; a daemon killed in between
// leaves CPUs off every task with no record to say why. The next start reads what was left here
// and gives those CPUs back.
namespace tarvi::plugins::cpuiso {

/// Which operation an intent covers.
enum class IntentKind { Create, Destroy };

/// One create or destroy under way: the container and every CPU of its record.
struct Intent {
  IntentKind kind = IntentKind::Create;
  std::string UserID;
  std::vector<uint32_t> CPUList;
};

/// "create" or "destroy".
const char* IntentKindName(IntentKind kind);

/// The file's text: a compact JSON array of {"Op":"create"|"destroy","UserID":id,"CPUList":[..]}
/// in the order given.
std::string EncodeIntents(const std::vector<Intent>& intents);
/// The intents of a file's text, in order; "invalid intent file: ..." for anything
/// EncodeIntents does not write.
Result<std::vector<Intent>> ParseIntents(const std::string& text);

/// The pending intents, mirrored into one file that is replaced atomically on every change and
/// removed when none is left. Thread-safe; its lock guards only the file and is taken last.
class IntentLog {
 public:
  /// A log kept in the file at `path`; nothing is read or written before the first call.
  explicit IntentLog(std::string path);
  IntentLog(const IntentLog&) = delete;
  IntentLog& operator=(const IntentLog&) = delete;

  /// An intent begun: the token that ends it, and the write's error (the intent stays pending
  /// either way and is written with the next change).
  struct Begun {
    uint64_t token = 0;
    Error err;
  };
  /// Adds an intent and rewrites the file; returns once the file holds it. Blocks on the write.
  Begun Begin(Intent intent);
  /// Drops the intent `token` and rewrites the file, or removes it when none is left.
  Error End(uint64_t token);
  /// Takes the intents an earlier run left in the file in as pending ones, so the file keeps
  /// them until each is ended; answers them with their tokens. None when there is no file; the
  /// read's or parse's error otherwise (the file is then replaced at the next change).
  Result<std::vector<std::pair<uint64_t, Intent>>> Adopt();

 private:
  Error writeNoLock();  // caller holds lock

  const std::string path;
  std::shared_mutex lock;              // guards pending, next and the file
  std::map<uint64_t, Intent> pending;  // by token, which is the order they began
  uint64_t next = 1;
};

/// Keeps one intent in the log from construction to destruction, so that it is cleared however
/// the operation leaves. An empty CPU list records nothing; failed writes are logged as warnings.
class PendingIntent {
 public:
  /// Begins `intent` in `intents`; blocks on the write.
  PendingIntent(IntentLog& intents, Intent intent);
  /// Ends it; blocks on the write.
  ~PendingIntent();
  PendingIntent(const PendingIntent&) = delete;
  PendingIntent& operator=(const PendingIntent&) = delete;

 private:
  IntentLog& intents;
  const IntentKind kind;
  const std::string id;
  uint64_t token = 0;
};

}  // namespace tarvi::plugins::cpuiso
