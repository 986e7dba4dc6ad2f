/*
 * Adds a prestart and a poststop hook to a container's JSON config and replaces the file in one
 * step. RewriteConfig reads the file, passes the text through AddHooks and writes the result to a
 * temporary file that is renamed over the original. AddHooks works on text alone and returns its
 * input unchanged when both stages already name the hook, which RewriteConfig takes as the sign to
 * write nothing. Running it again is therefore harmless. Key order survives because the document
 * is an ordered_json.
 */
#include "cmd/runtime/config_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "utils/sys_error.h"

namespace tarvi::runtime {
namespace {

using json = nlohmann::ordered_json;

// Far above any real config; a bigger file is refused rather than read.
constexpr size_t kMaxConfig = 16 << 20;

// `args` starts with the hook's own path because it is the full argument vector, program name
// included: for /x and prestart it is ["/x", "--state", "prestart"].
json hookEntry(const std::string& hook, const char* stage) {
  return json{{"path", hook}, {"args", json::array({hook, "--state", stage})},
              {"env", json::array({kHookPath})}};
}

// Matches on `path` alone, so an entry with other arguments counts as present. The checks before
// the lookup matter: operator[] on a const object requires the key to exist.
bool names(const json& stage, const std::string& hook) {
  for (const json& h : stage) {
    if (h.is_object() && h.contains("path") && h["path"] == hook) return true;
  }
  return false;
}

// Reads a regular file without ever blocking on a FIFO or device.
Result<std::string> readRegular(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  Error err;
  // Type, size, mode and owner come from the open descriptor, so they describe the very file that
  // is read.
  if (::fstat(fd, st) != 0) {
    err = PathError("stat", path, errno);
  } else if (!S_ISREG(st->st_mode)) {
    err = Error::Format("%s: not a regular file", path.c_str());
  } else if (static_cast<size_t>(st->st_size) > kMaxConfig) {
    err = Error::Format("%s: larger than %zu MiB", path.c_str(), kMaxConfig >> 20);
  } else {
    out.resize(static_cast<size_t>(st->st_size));
    size_t len = 0;
    while (len < out.size()) {
      ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = PathError("read", path, errno);
        break;
      }
      // The file shrank after fstat; the resize below drops the unread tail. Bytes added since
      // then are not read.
      if (n == 0) break;
      len += static_cast<size_t>(n);
    }
    out.resize(len);
  }
  ::close(fd);
  if (err) return err;
  return out;
}

Error writeAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0) return Error(ErrnoText(n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> AddHooks(std::string_view config, const std::string& hook) {
  json doc = json::parse(config, nullptr, false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_object()) return Error(std::string("not a JSON object but ") + doc.type_name());
  // Creates a null member when the key is absent, so a missing "hooks" and an explicit null are
  // handled alike.
  json& hooks = doc["hooks"];
  if (hooks.is_null()) hooks = json::object();
  if (!hooks.is_object()) return Error("\"hooks\" is not an object");
  bool changed = false;
  for (const char* stage : {"prestart", "poststop"}) {
    json& list = hooks[stage];
    if (list.is_null()) list = json::array();
    if (!list.is_array()) return Error::Format("\"hooks\".%s is not an array", stage);
    // Decided per stage: a config with the hook in prestart only still gains the poststop entry.
    if (names(list, hook)) continue;
    list.push_back(hookEntry(hook, stage));
    changed = true;
  }
  if (!changed) return std::string(config);
  // Compact output. With the replace handler, invalid UTF-8 in a string becomes U+FFFD where dump
  // would otherwise throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// No fsync: a bundle does not outlive a reboot, and a container start should not wait for
// the disk. The rename still means no reader ever sees half a file.
Error RewriteConfig(const std::string& path, const std::string& hook) {
  struct stat st;
  Result<std::string> text = readRegular(path, &st);
  if (!text.Ok()) return text.Err();
  Result<std::string> next = AddHooks(text.Value(), hook);
  if (!next.Ok()) return next.Err().Wrap(path);
  if (next.Value() == text.Value()) return {};

  // Beside the target, because rename cannot cross file systems.
  std::string tmp = path + ".tarvic-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return PathError("create", tmp, errno);
  Error err = writeAll(fd, next.Value());
  // mkstemp creates the file with mode 0600; without this the config would lose its permissions.
  if (!err && ::fchmod(fd, st.st_mode & 07777) != 0) err = Error(ErrnoText(errno));
  // EPERM is tolerated: a caller without the right to change owners still gets its hooks, in a
  // file of its own.
  if (!err && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    err = Error(ErrnoText(errno));
  }
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error(ErrnoText(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err.Wrap("write " + path);
  }
  return {};
}

}  // namespace tarvi::runtime
