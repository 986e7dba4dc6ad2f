#include "cmd/tarvicd/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::tarvicd {
namespace {

constexpr int kListenBacklog = 4096;
constexpr int kFirstActivatedFd = 3;

// Restores the process umask when the socket has been made, on every path.
class umaskGuard {
 public:
  explicit umaskGuard(mode_t m) : saved(::umask(m)) {}
  ~umaskGuard() { ::umask(saved); }

 private:
  mode_t saved;
};

// Makes files of the calling thread with another owner and group while it lives (the file system
// IDs are the thread's own), then gives the old ones back.
class fsIdsGuard {
 public:
  fsIdsGuard() : uid(::setfsuid(-1)), gid(::setfsgid(-1)) {}
  ~fsIdsGuard() {
    ::setfsuid(uid);
    ::setfsgid(gid);
  }
  // False when the thread may not take them; the call answers the old ID either way, so the
  // change is read back.
  bool Become(uid_t u, gid_t g) {
    ::setfsgid(g);
    ::setfsuid(u);
    return static_cast<gid_t>(::setfsgid(-1)) == g && static_cast<uid_t>(::setfsuid(-1)) == u;
  }

 private:
  uid_t uid;
  gid_t gid;
};

// Parses a decimal integer with an optional sign; false on anything else or overflow.
bool parseInt(const std::string& s, long* out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') b++;
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

Error unixFault(const std::string& path, const std::string& cause) {
  return Error::Format("can't create unix socket %s: %s", path.c_str(), cause.c_str());
}

Result<int> bindUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return Error("listen unix " + path + ": bind: " + ErrnoText(EINVAL));
  }
  memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + (path.empty() ? 0 : path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen unix " + path + ": socket: " + ErrnoText(errno));
  const char* step = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    step = "bind";
  } else if (::listen(fd, kListenBacklog) != 0) {
    step = "listen";
  }
  if (step) {
    int e = errno;
    ::close(fd);
    if (std::string(step) == "listen") ::unlink(path.c_str());
    return Error("listen unix " + path + ": " + step + ": " + ErrnoText(e));
  }
  return fd;
}

// One handed-over descriptor as a listener, or fd -1 when it is not a listening stream socket.
server::Listener adoptActivated(int fd) {
  int accepting = 0;
  socklen_t len = sizeof accepting;
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) != 0) {
    return server::Listener{};
  }
  if (ss.ss_family != AF_UNIX && ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    return server::Listener{};
  }
  return server::Listener{.fd = fd};
}

// The descriptors systemd handed over, each marked close-on-exec. The variables are removed
// whatever they hold, so children never mistake them for their own.
std::vector<int> activatedFds() {
  auto get = [](const char* name) {
    const char* v = getenv(name);
    return std::string(v ? v : "");
  };
  std::string pid = get("LISTEN_PID"), count = get("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");  // names only label the descriptors; nothing here uses them
  long p = 0, n = 0;
  if (!parseInt(pid, &p) || p != getpid()) return {};
  if (!parseInt(count, &n) || n <= 0 || n > INT_MAX - kFirstActivatedFd) return {};
  std::vector<int> fds;
  for (int fd = kFirstActivatedFd; fd < kFirstActivatedFd + n; fd++) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace

Result<server::Listener> ListenUnix(const std::string& path, uid_t uid, gid_t gid) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unixFault(path, ErrnoText(errno));
  // Owner, group and mode are the socket file's from the moment bind makes it, so it is never
  // reachable with others; nothing is changed by path afterwards.
  fsIdsGuard ids;
  if (!ids.Become(uid, gid)) {
    return unixFault(path, "chown " + path + ": " + ErrnoText(EPERM));
  }
  Result<int> fd = [&] {
    umaskGuard g(0117);  // 0660
    return bindUnix(path);
  }();
  if (!fd.Ok()) return unixFault(path, fd.Err().Message());
  return server::Listener{.fd = fd.Value(), .unlinkPath = path};
}

Result<server::Listener> ListenTCP(const std::string& addr) {
  auto fault = [&](const std::string& why) { return Error("listen tcp " + addr + ": " + why); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fault("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host means every address: IPv6 and IPv4 on one socket where the host has IPv6.
  bool any = host.empty();
  addrinfo hints{};
  hints.ai_family = any ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(any ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && any) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return fault(gai_strerror(rc));
  // A name with several addresses listens on its first IPv4 one, if any.
  const addrinfo* ai = res;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      ai = p;
      break;
    }
  }
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  const char* step = fd < 0 ? "socket" : nullptr;
  if (!step) {
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && any) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      step = "bind";
    } else if (::listen(fd, kListenBacklog) != 0) {
      step = "listen";
    }
  }
  int e = errno;
  ::freeaddrinfo(res);
  if (step) {
    if (fd >= 0) ::close(fd);
    return fault(std::string(step) + ": " + ErrnoText(e));
  }
  return server::Listener{.fd = fd};
}

Result<std::vector<server::Listener>> ListenFD(const std::string& addr) {
  std::vector<server::Listener> all;
  for (int fd : activatedFds()) all.push_back(adoptActivated(fd));
  if (all.empty()) {
    return Error(
        "no sockets found via socket activation: make sure the service was started by systemd");
  }
  if (addr.empty() || addr == "*") {
    // One descriptor that cannot serve is no listener at all.
    if (all.size() == 1 && all[0].fd < 0) {
      return Error::Format("failed to listen on systemd activated file: fd %d", kFirstActivatedFd);
    }
    return all;
  }
  long n = 0;
  if (!parseInt(addr, &n)) {
    return Error::Format("failed to parse systemd fd address: should be a number: %s",
                         addr.c_str());
  }
  if (n < kFirstActivatedFd) {
    return Error::Format("invalid systemd fd address: %ld is below %d", n, kFirstActivatedFd);
  }
  long offset = n - kFirstActivatedFd;
  if (offset >= static_cast<long>(all.size())) {
    return Error("too few socket activated files passed in by systemd");
  }
  if (all[offset].fd < 0) {
    return Error::Format("failed to listen on systemd activated file: fd %ld", n);
  }
  for (long i = 0; i < static_cast<long>(all.size()); i++) {
    if (i == offset || all[i].fd < 0) continue;
    if (::close(all[i].fd) != 0) {
      return Error::Format("failed to close systemd activated file: fd %ld: %s", n,
                           ErrnoText(errno).c_str());
    }
  }
  return std::vector<server::Listener>{all[offset]};
}

Result<std::vector<server::Listener>> NewListeners(const std::string& proto,
                                                   const std::string& addr,
                                                   std::optional<gid_t> group) {
  if (proto == "unix") {
    Result<server::Listener> l = ListenUnix(addr, 0, group.value_or(getgid()));
    if (!l.Ok()) return l.Err();
    return std::vector<server::Listener>{l.Value()};
  }
  if (proto == "tcp") {
    Result<server::Listener> l = ListenTCP(addr);
    if (!l.Ok()) return l.Err();
    return std::vector<server::Listener>{l.Value()};
  }
  if (proto == "fd") return ListenFD(addr);
  return Error::Format("invalid protocol format: %s", GoQuote(proto).c_str());
}

}  // namespace tarvi::tarvicd
