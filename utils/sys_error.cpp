/*
 * Turns errno values into error texts and does whole-file reads and replacements that report
 * through them. ReplaceFile prepares a temporary file beside the target and renames it into place
 * as the last step, so a failure before that leaves the target untouched.
 */
#include "utils/sys_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarvi {
namespace {

// Writes all bytes, retrying short writes.
bool writeAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so the return
  // value is what counts.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which could change errno.
      Error err = PathError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error ReplaceFile(const std::string& path, const std::string& data) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return PathError("open", tmp, errno);
  bool ok = true;
  if (exists) {
    ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    // EPERM is let pass, so a process that may not change owners can still replace the file.
    if (ok && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) ok = false;
  }
  Error err;
  if (!ok) err = PathError("chmod", tmp, errno);
  if (!err && !writeAll(fd, data)) err = PathError("write", tmp, errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = PathError("fsync", tmp, errno);
  // The descriptor is closed on failure too, but the first error is the one kept.
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace tarvi
