/*
 * Adds hooks to a container's config, but only when the container asks for isolation by
 * environment variable or annotation. RewriteConfig reads the file, lets AsksForIsolation decide
 * on the decoded spec, and hands the same text to AddHooks, which edits it as generic JSON so that
 * fields the spec type does not model are kept. A container that does not ask leaves the file
 * untouched and counts as success. A changed text goes to a temporary file first and takes the
 * config's place by rename.
 */
#include "cmd/tarvic-runtime/config_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "oci/oci.h"
#include "oci/pod.h"
#include "utils/sys_error.h"

namespace tarvi::tarvic_runtime {
namespace {

using json = nlohmann::ordered_json;

// The extra arguments follow the stage, so `--state` and its value keep their positions whatever
// the caller adds.
json hookEntry(const std::string& hook, const char* stage, const std::vector<std::string>& extra) {
  json args = json::array({hook, "--state", stage});
  for (const std::string& a : extra) args.push_back(a);
  return json{{"path", hook}, {"args", args}, {"env", json::array({kHookPath})}};
}

// Compares the path only: an entry left by an earlier run with different extra arguments is kept
// as it is and not updated.
bool names(const json& stage, const std::string& hook) {
  for (const json& h : stage) {
    if (h.is_object() && h.contains("path") && h["path"] == hook) return true;
  }
  return false;
}

Error writeAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(ErrnoText(n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return {};
}

bool namesIsolationEnv(const oci::Spec& spec) {
  if (!spec.process) return false;
  for (std::string_view entry : spec.process->env) {
    // The size test makes the index below valid and rules out the bare name. The "=" rules out
    // longer names that merely begin alike, and "NAME=" with an empty value still counts.
    if (entry.size() > kIsolationEnv.size() && entry.starts_with(kIsolationEnv) &&
        entry[kIsolationEnv.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Looks at the environment alone; unlike AsksForIsolation it ignores annotations and does not
// single out pod sandboxes.
Result<bool> NamesIsolationEnv(std::string_view config) {
  Result<oci::Spec> spec = oci::DecodeSpec(config);
  if (!spec.Ok()) return spec.Err();
  return namesIsolationEnv(spec.Value());
}

Result<bool> AsksForIsolation(std::string_view config) {
  Result<oci::Spec> spec = oci::DecodeSpec(config);
  if (!spec.Ok()) return spec.Err();
  const oci::Spec& s = spec.Value();
  // Comes first, so a sandbox is turned down even if its environment or annotations ask.
  if (oci::IsPodSandbox(s.annotations)) return false;
  // The annotation's presence is enough; its value is not examined here.
  return namesIsolationEnv(s) || s.annotations.contains(std::string(oci::kIsolationAnnotation));
}

Result<std::string> AddHooks(std::string_view config, const std::string& hook,
                             const std::vector<std::string>& hookArgs) {
  json doc = json::parse(config, nullptr, false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_object()) return Error(std::string("not a JSON object but ") + doc.type_name());
  json& hooks = doc["hooks"];
  if (hooks.is_null()) hooks = json::object();
  if (!hooks.is_object()) return Error("\"hooks\" is not an object");
  bool changed = false;
  for (const char* stage : {"prestart", "poststop"}) {
    json& list = hooks[stage];
    if (list.is_null()) list = json::array();
    if (!list.is_array()) return Error::Format("\"hooks\".%s is not an array", stage);
    if (names(list, hook)) continue;
    list.push_back(hookEntry(hook, stage, hookArgs));
    changed = true;
  }
  // Hands back the original text, not a fresh dump, since a dump could differ in spacing and make
  // the caller see a change.
  if (!changed) return std::string(config);
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// No fsync: a bundle does not outlive a reboot, and a container start should not wait for
// the disk. The rename still means no reader ever sees half a file.
Error RewriteConfig(const std::string& path, const std::string& hook,
                    const std::vector<std::string>& hookArgs) {
  struct stat st;
  Result<std::string> text = ReadSpecFile(path, &st);
  if (!text.Ok()) return text.Err();
  // A container that cannot ask for CPUs has nothing for the hook to do: its start pays for
  // neither the rewrite nor the hook's runs.
  Result<bool> asks = AsksForIsolation(text.Value());
  // A config that cannot be decoded is an error, not a "no": the caller gets the reason with the
  // path, and the file stays as it was.
  if (!asks.Ok()) return asks.Err().Wrap(path);
  if (!asks.Value()) return {};
  Result<std::string> next = AddHooks(text.Value(), hook, hookArgs);
  if (!next.Ok()) return next.Err().Wrap(path);
  if (next.Value() == text.Value()) return {};

  std::string tmp = path + ".tarvic-XXXXXX";
  // Replaces the X's inside `tmp`, so the later rename, unlink and error text use the real name.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return PathError("create", tmp, errno);
  Error err = writeAll(fd, next.Value());
  // Mode and owner are set before the rename, so the file has them from the moment it appears
  // under its final name. The mask strips the file type bits from st_mode.
  if (!err && ::fchmod(fd, st.st_mode & 07777) != 0) err = Error(ErrnoText(errno));
  if (!err && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    err = Error(ErrnoText(errno));
  }
  ::close(fd);
  // Runs only if every earlier step succeeded; otherwise the old config stays in place and the
  // temporary file is removed.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error(ErrnoText(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err.Wrap("write " + path);
  }
  return {};
}

}  // namespace tarvi::tarvic_runtime
