/*
 * Finds out who is at the other end of a connected socket and words it for logs. ReadPeer goes by
 * the family of the socket's own address: kernel credentials for a Unix socket, the remote address
 * for IPv4 and IPv6. DescribeRpcPeer takes a descriptor out of an RPC peer string, reads that
 * socket and describes it, and falls back to the string itself. ParseStatusGroups works on text
 * alone and touches no socket.
 */
#include "utils/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "utils/sys_error.h"

namespace tarvi {
namespace {

// "host:port" of an IPv4 or IPv6 address, IPv6 in brackets.
std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  // Whatever is not AF_INET is read as IPv6, so the caller passes these two families alone.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// SO_PEERGROUPS (Linux 4.13 on): the groups as they were when the peer connected.
std::optional<std::vector<gid_t>> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  // The second try uses the size learned from the first. If the list does not fit even then, the
  // groups count as unknown.
  for (int tries = 0; tries < 2; tries++) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      // `len` now holds the bytes written: 12 bytes of 4-byte IDs make three groups.
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return std::nullopt;
    groups.resize(len / sizeof(gid_t) + 1);  // the kernel answered the size it needs
  }
  return std::nullopt;
}

}  // namespace

Result<Peer> ReadPeer(int fd) {
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) != 0) {
    return Error("getsockname: " + ErrnoText(errno));
  }
  Peer peer;
  if (ss.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return Error("getsockopt SO_PEERCRED: " + ErrnoText(errno));
    }
    peer.local = true;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    // Failing to get the groups does not fail the peer; they stay unset, which differs from a
    // known empty list.
    peer.groups = peerGroups(fd);
    return peer;
  }
  // getsockname has overwritten the length with that of the local address, so the full size is
  // restored.
  slen = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &slen) != 0) {
    return Error("getpeername: " + ErrnoText(errno));
  }
  // Another family leaves the address empty, and DescribePeer then says "tcp peer".
  if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) peer.address = addressText(ss);
  return peer;
}

std::string DescribePeer(const Peer& peer) {
  if (peer.local) {
    return Sprintf("pid %d uid %u gid %u", static_cast<int>(peer.pid),
                   static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.gid));
  }
  return "tcp " + (peer.address.empty() ? std::string("peer") : peer.address);
}

std::optional<std::vector<gid_t>> ParseStatusGroups(std::string_view status) {
  constexpr std::string_view kKey = "Groups:";
  // The line break in the search keeps a key that merely ends the same way, such as "XGroups:",
  // from matching.
  size_t at = status.starts_with(kKey) ? 0 : status.find("\nGroups:");
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0) at++;
  std::string_view line = status.substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  std::vector<gid_t> groups;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t') {
      i++;
      continue;
    }
    unsigned long g = 0;
    auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), g);
    // The cast gives the largest value a gid_t holds, so 99999999999 is refused instead of being
    // cut down to some other group.
    if (ec != std::errc() || g > static_cast<gid_t>(-1)) return std::nullopt;
    size_t next = static_cast<size_t>(p - line.data());
    // A number must end at a blank or at the end of the line; "4x" makes the whole line malformed.
    if (next < line.size() && line[next] != ' ' && line[next] != '\t') return std::nullopt;
    groups.push_back(static_cast<gid_t>(g));
    i = next;
  }
  return groups;
}

std::optional<int> FdOfRpcPeer(std::string_view peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (!peer.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = peer.substr(kPrefix.size());
  int fd = -1;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // The number must use up the text, which refuses "1x". from_chars accepts a minus sign, hence
  // the test for a negative result.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || fd < 0) {
    return std::nullopt;
  }
  return fd;
}

std::string DescribeRpcPeer(const std::string& peer) {
  // The descriptor stays the connection's while one of its calls is being answered.
  std::optional<int> fd = FdOfRpcPeer(peer);
  if (!fd) return peer;
  Result<Peer> p = ReadPeer(*fd);
  return p.Ok() ? DescribePeer(p.Value()) : peer;
}

}  // namespace tarvi
