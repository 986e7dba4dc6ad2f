/*
 * Keeps a JSON file of the creates and destroys under way, so that the next start can tell which
 * ones a kill cut short. A PendingIntent brackets one operation: its constructor calls Begin and
 * its destructor End, and a change to the pending entries rewrites the whole file under the lock.
 * Adopt reads the entries of an earlier run back under new tokens, and they stay in the file until
 * End is called with those.
 */
#include "plugins/cpuiso/intent.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::plugins::cpuiso {
namespace {

Error invalid(const char* why) { return Error::Format("invalid intent file: %s", why); }

Result<Intent> parseIntent(const nlohmann::json& v) {
  // The exact count, together with the three lookups below, also refuses an entry with an unknown
  // extra member.
  if (!v.is_object() || v.size() != 3) return invalid("an entry is not an object of 3 members");
  auto op = v.find("Op");
  auto id = v.find("UserID");
  auto cpus = v.find("CPUList");
  if (op == v.end() || id == v.end() || cpus == v.end() || !op->is_string() || !id->is_string() ||
      !cpus->is_array()) {
    return invalid("an entry lacks Op, UserID or CPUList");
  }
  Intent in{.UserID = id->get<std::string>()};
  if (*op == "create") {
    in.kind = IntentKind::Create;
  } else if (*op == "destroy") {
    in.kind = IntentKind::Destroy;
  } else {
    return invalid("unknown Op");
  }
  for (const auto& c : *cpus) {
    // Negative and fractional numbers are not unsigned and stop here. The range is checked in 64
    // bits before narrowing, or 4294967298 would turn into CPU 2.
    if (!c.is_number_unsigned() || c.get<uint64_t>() > UINT32_MAX) {
      return invalid("a CPU is not a CPU number");
    }
    in.CPUList.push_back(static_cast<uint32_t>(c.get<uint64_t>()));
  }
  return in;
}

}  // namespace

const char* IntentKindName(IntentKind kind) {
  return kind == IntentKind::Create ? "create" : "destroy";
}

std::string EncodeIntents(const std::vector<Intent>& intents) {
  std::string out = "[";
  for (const Intent& in : intents) {
    if (out.size() > 1) out += ',';
    out += R"({"Op":")";
    out += IntentKindName(in.kind);
    out += R"(","UserID":)";
    out += EncodeJSON(nlohmann::json(in.UserID));
    out += R"(,"CPUList":[)";
    for (size_t i = 0; i < in.CPUList.size(); i++) {
      if (i > 0) out += ',';
      out += std::to_string(in.CPUList[i]);
    }
    out += "]}";
  }
  return out + "]";
}

Result<std::vector<Intent>> ParseIntents(const std::string& text) {
  // With exceptions off, bad text comes back as a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return invalid("not JSON");
  if (!doc.is_array()) return invalid("not an array");
  std::vector<Intent> out;
  for (const auto& v : doc) {
    Result<Intent> in = parseIntent(v);
    if (!in.Ok()) return in.Err();
    out.push_back(in.TakeValue());
  }
  return out;
}

IntentLog::IntentLog(std::string path) : path(std::move(path)) {}

IntentLog::Begun IntentLog::Begin(Intent intent) {
  std::unique_lock<std::shared_mutex> g(lock);
  uint64_t token = next++;
  pending.emplace(token, std::move(intent));
  // The entry stays pending even if this write fails, so the next rewrite includes it and the
  // token still has to be ended.
  return {.token = token, .err = writeNoLock()};
}

Error IntentLog::End(uint64_t token) {
  std::unique_lock<std::shared_mutex> g(lock);
  if (pending.erase(token) == 0) return {};
  return writeNoLock();
}

Result<std::vector<std::pair<uint64_t, Intent>>> IntentLog::Adopt() {
  std::unique_lock<std::shared_mutex> g(lock);
  std::vector<std::pair<uint64_t, Intent>> out;
  // No file means that nothing was cut short. Any other access error falls through to ReadFile.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return out;
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return text.Err();
  Result<std::vector<Intent>> left = ParseIntents(text.Value());
  if (!left.Ok()) return left.Err().Wrap(path);
  for (Intent& in : left.Value()) {
    uint64_t token = next++;
    // The entry has to be pending again, or the next Begin would rewrite the file without it.
    pending.emplace(token, in);
    out.emplace_back(token, std::move(in));
  }
  return out;
}

Error IntentLog::writeNoLock() {
  // An empty log is a missing file, so one that is already gone is no error.
  if (pending.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    return {};
  }
  std::vector<Intent> all;
  for (const auto& [token, in] : pending) all.push_back(in);
  return ReplaceFile(path, EncodeIntents(all));
}

PendingIntent::PendingIntent(IntentLog& intents, Intent intent)
    : intents(intents), kind(intent.kind), id(intent.UserID) {
  if (intent.CPUList.empty()) return;  // nothing to take or give back, nothing to lose
  IntentLog::Begun b = intents.Begin(std::move(intent));
  token = b.token;
  // A failed write is only logged; the operation goes ahead without its intent on disk.
  if (b.err) {
    log::Warnf("cannot record the intent of the %s of container %s: %s", IntentKindName(kind),
               id.c_str(), b.err.Message().c_str());
  }
}

PendingIntent::~PendingIntent() {
  // No token was taken for an intent without CPUs, so there is nothing to end.
  if (token == 0) return;
  if (Error err = intents.End(token); err) {
    log::Warnf("cannot clear the intent of the %s of container %s: %s", IntentKindName(kind),
               id.c_str(), err.Message().c_str());
  }
}

}  // namespace tarvi::plugins::cpuiso
