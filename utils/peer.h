#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

// Who is at the other end of a connection the daemon accepted: the credentials the kernel
// recorded when a Unix socket connected, or the address of a TCP one.
namespace tarvi {

/// One connection's peer.
struct Peer {
  bool local = false;  // on a Unix socket: the credentials below are known
  pid_t pid = 0;       // 0 when the peer lives in a PID namespace we cannot see
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<std::vector<gid_t>> groups;  // supplementary groups, when the kernel tells them
  std::string address;                       // a TCP peer's "host:port"
};

/// The peer of the connected socket `fd`: SO_PEERCRED and SO_PEERGROUPS for a Unix socket,
/// the address for a TCP one. Fails with "getsockopt SO_PEERCRED: <cause>" and the like.
Result<Peer> ReadPeer(int fd);

/// How logs name a peer: "pid 12 uid 1000 gid 1000", "tcp 127.0.0.1:5000".
std::string DescribePeer(const Peer& peer);

/// The supplementary groups of a /proc/<pid>/status text (its "Groups:" line); none when the
/// line is missing or malformed.
std::optional<std::vector<gid_t>> ParseStatusGroups(std::string_view status);

/// The descriptor the RPC server names a peer by ("fd:17"): the daemon hands it every
/// connection it accepted by descriptor. None for any other form.
std::optional<int> FdOfRpcPeer(std::string_view peer);

/// How logs name the caller of an RPC whose peer is `peer`: DescribePeer of its descriptor,
/// or `peer` itself when that cannot be read.
std::string DescribeRpcPeer(const std::string& peer);

}  // namespace tarvi
