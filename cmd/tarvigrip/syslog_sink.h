#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/log.h"

namespace tarvi::log {

/// The local syslog sockets, tried in this order (by datagram, then by stream).
extern const std::vector<std::string> kSyslogPaths;

/// Sends every record to the local system log as "<pri>Mmm dd hh:mm:ss tag[pid]: line", with
/// facility user and the record's level as severity. A failed send reconnects once and tries
/// again; when that fails too, "Failed to fire hook: <cause>" goes straight to `errFd` (a sink
/// runs under the logger's lock and must not log).
class SyslogSink : public Sink {
 public:
  /// Connects to the first socket of `paths` that accepts a datagram connection, else the
  /// first that accepts a stream one; "Unix syslog delivery error" when none does.
  static Result<std::shared_ptr<SyslogSink>> Dial(
      const std::string& tag, const std::vector<std::string>& paths = kSyslogPaths, int errFd = 2);
  ~SyslogSink() override;

  void Write(Level level, const std::string& line) override;

 private:
  SyslogSink(std::string tag, std::vector<std::string> paths, int errFd);
  Error connect();
  Error send(int priority, const std::string& line);

  std::string tag;
  std::vector<std::string> paths;
  int errFd;
  int fd = -1;
  std::string network;  // "unixgram" or "unix", for error texts
  std::string path;
};

}  // namespace tarvi::log
