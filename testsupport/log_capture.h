#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "utils/log.h"

namespace tarvi::testsupport {

/// Sends the process-wide logger's records to a temp file for the life of the object (and sets
/// the level, debug by default); Text() returns what was logged so far. Restores stderr after.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) : saved(log::GetLevel()) {
    char tmpl[] = "/tmp/tarvi-log-XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
    log::SetOutputFd(fd);
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::SetOutputFd(2);
    log::SetLevel(saved);
    ::close(fd);
    ::unlink(path.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything logged since construction.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  log::Level saved;
  int fd = -1;
  std::string path;
};

}  // namespace tarvi::testsupport
