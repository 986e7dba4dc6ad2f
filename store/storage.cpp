/*
 * Keeps a table of JSON values by name in memory and writes it whole to one state file. Init fills
 * the table from the file, Register adds an empty entry, and the two SyncStorage calls replace an
 * entry's value before writing. Public methods take the lock, while load and the methods ending in
 * Nolock expect it to be held. A file that cannot be read or parsed is flagged, and the next write
 * moves it aside first.
 */
#include "store/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::store {
namespace {

// Numbers read from the file are double-precision values, whatever their text: a large whole
// number is rounded like any other, and is written back in that rounded form.
void numbersToDoubles(nlohmann::json& v) {
  // For example, 9007199254740993 becomes 9007199254740992, the nearest double. Arrays and objects
  // are walked in place.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToDoubles(e);
  }
}

}  // namespace

const Error Storage::kErrNotRegister("plugin not register");
const Error Storage::kErrLoad("load runtime.json failed");
const Error Storage::kErrWrite("write to runtime.json failed");

Storage::Storage(const Roots& roots) : path(StateFile(roots)) {}

Storage& Storage::GetInstance() {
  // Never deleted, so it stays usable by code that runs during process exit.
  static Storage* instance = new Storage(Roots{});
  return *instance;
}

Error Storage::Init() {
  std::unique_lock<std::shared_mutex> g(lock);
  return load();
}

Error Storage::load() {
  struct stat st;
  bool statOk = ::stat(path.c_str(), &st) == 0;
  // A missing file is a normal first start. Other stat errors go on to ReadFile, whose failure is
  // reported.
  if (!statOk && errno == ENOENT) {
    log::Debugf("%s is empty, end load", path.c_str());
    return {};
  }
  Result<std::string> content = ReadFile(path);
  if (!content.Ok()) {
    log::Errorf("read runtime.json failed!path:%s, err:%s", path.c_str(),
                content.Err().Message().c_str());
    // Only a regular file is flagged, so a directory at this path, for instance, is not renamed by
    // the next write.
    badFile = statOk && S_ISREG(st.st_mode);
    return kErrLoad;
  }
  // Bytes that are not UTF-8 read as U+FFFD inside strings; anywhere else they stay a fault.
  nlohmann::json doc = nlohmann::json::parse(ToValidUTF8(content.Value()), nullptr, false);
  std::string why;
  if (doc.is_discarded()) {
    why = content.Value().empty() ? "unexpected end of JSON input" : "invalid JSON";
  } else if (!doc.is_object() && !doc.is_null()) {
    why = std::string("cannot unmarshal ") + doc.type_name() + " into a table";
  }
  if (!why.empty()) {
    log::Errorf("unmarshal runtime.json failed!path:%s, err:%s", path.c_str(), why.c_str());
    badFile = true;
    return kErrLoad;
  }
  // A null document holds no table: keep the empty one and go on.
  if (doc.is_object()) {
    numbersToDoubles(doc);
    // Merges instead of replacing: entries from the file win, and names absent from it keep their
    // present value.
    for (auto& [k, v] : doc.items()) regs[k] = v;
  }
  log::Debugf("load %s:\n%s", path.c_str(), EncodeJSON(regs).c_str());
  return {};
}

Error Storage::Register(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(lock);
  // Keeps a value loaded earlier and skips the write.
  if (regs.contains(name)) return {};
  regs[name] = nlohmann::json::object();
  return syncNolock();
}

nlohmann::json Storage::GetStorage(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(lock);
  auto it = regs.find(name);
  // Returns a copy, so the caller can use it after the lock is released; an unknown name gives
  // null.
  return it == regs.end() ? nlohmann::json() : *it;
}

Error Storage::update(const std::string& name, nlohmann::json value, std::string encoded) {
  std::unique_lock<std::shared_mutex> g(lock);
  auto it = regs.find(name);
  if (it == regs.end()) {
    log::Errorf("%s have not registered!", name.c_str());
    return kErrNotRegister;
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debugf("[storage.update]id:%s, data:%s", name.c_str(), EncodeJSON(value).c_str());
  }
  *it = std::move(value);
  // Drops text kept from an earlier SyncStorageEncoded, which encodeNolock would otherwise write
  // instead of the new value.
  if (encoded.empty()) {
    encodedRegs.erase(name);
  } else {
    encodedRegs[name] = std::move(encoded);
  }
  return {};
}

Error Storage::SyncStorage(const std::string& name, nlohmann::json value) {
  if (Error err = update(name, std::move(value)); err) return err;
  // Taken only after update has released it, since this mutex is not recursive.
  std::unique_lock<std::shared_mutex> g(lock);
  return syncNolock();
}

Error Storage::SyncStorageEncoded(const std::string& name, const std::string& encoded) {
  // Parsed before anything is stored, because the text goes into the file verbatim and a bad one
  // would spoil the whole document.
  nlohmann::json value = nlohmann::json::parse(encoded, nullptr, false);
  if (value.is_discarded()) {
    log::Errorf("syncToFile failed!%s,err:%s", encoded.c_str(), "invalid JSON");
    return kErrWrite;
  }
  if (Error err = update(name, std::move(value), encoded); err) return err;
  std::unique_lock<std::shared_mutex> g(lock);
  return syncNolock();
}

std::string Storage::encodeNolock() const {
  if (encodedRegs.empty()) return EncodeJSON(regs);
  std::string out = "{";
  for (const auto& [k, v] : regs.items()) {
    // A size of 1 means just the opening brace, so the first entry gets no comma.
    if (out.size() > 1) out += ',';
    out += EncodeJSON(nlohmann::json(k));
    out += ':';
    auto it = encodedRegs.find(k);
    out += it != encodedRegs.end() ? it->second : EncodeJSON(v);
  }
  return out + "}";
}

// Copies where syncNolock renames, so the original stays in place. Both use the same ".bad" name,
// and a later copy replaces an earlier one.
Result<std::string> Storage::KeepCopy() {
  std::unique_lock<std::shared_mutex> g(lock);
  Result<std::string> content = ReadFile(path);
  if (!content.Ok()) return content.Err();
  std::string aside = path + ".bad";
  if (Error err = ReplaceFile(aside, content.Value()); err) return err;
  return aside;
}

Error Storage::syncNolock() {
  std::string data = encodeNolock();
  log::Debugf("sync: %s", data.c_str());
  // Must come before ReplaceFile, which would otherwise overwrite the content to be kept.
  if (badFile) {
    // Keep content we could not read rather than overwrite it with an empty table.
    std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      log::Warnf("moved unreadable %s aside to %s", path.c_str(), aside.c_str());
    } else if (errno != ENOENT) {
      log::Errorf("cannot move unreadable %s aside: %s", path.c_str(), ErrnoText(errno).c_str());
    }
    badFile = false;
  }
  if (Error err = ReplaceFile(path, data); err) {
    log::Errorf("syncToFile failed!%s,err:%s", data.c_str(), err.Message().c_str());
    return kErrWrite;
  }
  return {};
}

}  // namespace tarvi::store
