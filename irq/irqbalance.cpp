/*
 * Finds the control sockets in the irqbalance directory and sends each one the same ban message.
 * BanCpus builds the text once, walks the sorted paths and lets sendOne open a fresh connection
 * per socket. No state is kept between calls, so it is the caller who decides whether a message is
 * worth repeating.
 */
#include "irq/irqbalance.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/sys_error.h"

namespace tarvi::irq {
namespace {

Error sendOne(const std::string& path, const std::string& msg) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path holds 108 bytes, so the longest path taken is 107 characters plus the NUL
  // copied below.
  if (path.size() >= sizeof addr.sun_path) return PathError("connect", path, ENAMETOOLONG);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PathError("socket", path, errno);
  // A hung irqbalance must not hold up the daemon's pass.
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The send timeout also bounds connect, which can block on a Unix socket while the listener's
  // backlog is full.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return PathError("connect", path, e);
  }
  ucred cred{.pid = ::getpid(), .uid = ::getuid(), .gid = ::getgid()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof cred)] = {};
  iovec iov{.iov_base = const_cast<char*>(msg.data()), .iov_len = msg.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this.
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof cred);
  memcpy(CMSG_DATA(c), &cred, sizeof cred);
  // MSG_NOSIGNAL turns a peer that hung up into EPIPE instead of a SIGPIPE that could end the
  // process.
  ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(msg.size())) return PathError("send", path, n < 0 ? e : EIO);
  return {};
}

}  // namespace

std::vector<std::string> IrqbalanceSockets(const Roots& roots) {
  std::vector<std::string> out;
  const std::string dir = IrqbalanceDir(roots);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with("irqbalance") && name.ends_with(".sock")) {
      out.push_back(dir + "/" + std::string(name));
    }
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes it predictable which failure BanCpus meets first.
  std::sort(out.begin(), out.end());
  return out;
}

std::string BanMessage(const cpus::cpuSet& cpus) {
  return "settings cpus " + (cpus.Empty() ? std::string("NULL") : cpus::FormatCpuList(cpus));
}

Told BanCpus(const Roots& roots, const cpus::cpuSet& cpus) {
  Told t;
  const std::string msg = BanMessage(cpus);
  for (const std::string& path : IrqbalanceSockets(roots)) {
    if (Error err = sendOne(path, msg); err) {
      // Only the first error is kept, and the remaining sockets are still told.
      if (!t.err) t.err = err;
      continue;
    }
    t.told++;
  }
  return t;
}

}  // namespace tarvi::irq
