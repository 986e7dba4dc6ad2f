/*
 * Delivers log records to a local syslog socket. Dial builds a sink and makes its first
 * connection; after that each Write turns the level into a priority, tries the socket it holds,
 * and on failure reconnects and sends the record once more. connect sets fd, network and path
 * together, so an error text from send names the socket in use. An fd of -1 means there is no
 * connection, and Write then goes straight to connect. An error that remains is written to errFd,
 * not logged.
 */
#include "cmd/tarvigrip/syslog_sink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvi::log {
namespace {

// Facility 1 sits above the three severity bits, so a plain OR combines the two: Info gives 8 | 6
// = 14.
constexpr int kFacilityUser = 1 << 3;

int severity(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return 2;  // critical
    case Level::Error:
      return 3;
    case Level::Warning:
      return 4;
    case Level::Info:
      return 6;
    case Level::Debug:
    case Level::Trace:
      return 7;
  }
  return 6;
}

int dialUnix(int type, const std::string& path) {
  sockaddr_un addr{.sun_family = AF_UNIX};
  // A path as long as sun_path is refused too: the zeroed address must keep one byte to end the
  // string.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// "Jan _2 15:04:05": local time, the day padded with a blank.
std::string stamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

void writeAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // Gives up quietly, since this is already the last place a failure can be told.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

const std::vector<std::string> kSyslogPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};

SyslogSink::SyslogSink(std::string tag, std::vector<std::string> paths, int errFd)
    : tag(std::move(tag)), paths(std::move(paths)), errFd(errFd) {}

SyslogSink::~SyslogSink() {
  if (fd >= 0) close(fd);
}

Result<std::shared_ptr<SyslogSink>> SyslogSink::Dial(const std::string& tag,
                                                     const std::vector<std::string>& paths,
                                                     int errFd) {
  std::shared_ptr<SyslogSink> sink(new SyslogSink(tag, paths, errFd));
  if (Error err = sink->connect(); err) return err;
  return sink;
}

Error SyslogSink::connect() {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
  const std::pair<int, const char*> kinds[] = {{SOCK_DGRAM, "unixgram"}, {SOCK_STREAM, "unix"}};
  // The socket type is the outer loop, so each path is tried by datagram before the first is tried
  // by stream.
  for (const auto& [type, name] : kinds) {
    for (const auto& p : paths) {
      fd = dialUnix(type, p);
      if (fd >= 0) {
        network = name;
        path = p;
        return {};
      }
    }
  }
  return Error("Unix syslog delivery error");
}

Error SyslogSink::send(int priority, const std::string& line) {
  std::string msg = Sprintf("<%d>%s %s[%d]: ", priority, stamp().c_str(), tag.c_str(),
                            static_cast<int>(getpid())) +
                    line;
  if (msg.empty() || msg.back() != '\n') msg += '\n';
  for (size_t off = 0; off < msg.size();) {
    // A stream may take only part of the message, hence the offset. MSG_NOSIGNAL turns a closed
    // peer into an EPIPE error where SIGPIPE would otherwise end the process.
    ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string cause = strerror(errno);
      cause[0] = static_cast<char>(tolower(static_cast<unsigned char>(cause[0])));
      return Error("write " + network + " ->" + path + ": write: " + cause);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

void SyslogSink::Write(Level level, const std::string& line) {
  int priority = kFacilityUser | severity(level);
  // An Error is true when it holds a failure, so !send means the record was delivered.
  if (fd >= 0 && !send(priority, line)) return;
  Error err = connect();
  if (!err) err = send(priority, line);
  if (err) writeAll(errFd, "Failed to fire hook: " + err.Message() + "\n");
}

}  // namespace tarvi::log
