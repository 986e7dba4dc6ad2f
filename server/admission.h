#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "utils/peer.h"
#include "utils/roots.h"

// Who may call the daemon over its Unix socket. The socket file's mode is the first fence; the
// peer's credentials, which the kernel records at connect time, are the second, so a socket
// made reachable by mistake (a wider mode, a shared directory) still serves no one else.
namespace tarvi::server {

/// The callers a Unix socket admits: root, the daemon's own user, and the members of `group`
/// when one is set. TCP listeners have no credentials to check and admit everyone.
struct CallerPolicy {
  std::optional<gid_t> group;  // --socket-group; none: root alone
  std::string groupName;       // how messages name the group
  uid_t self = 0;              // the daemon's own user
};

/// Whether `peer` may call: any peer that is not on a Unix socket; uid 0 or `policy.self`;
/// with a group, a peer whose primary gid is it or who holds it as a supplementary group (the
/// peer's own list, else the "Groups:" line of <proc>/<pid>/status under `roots`).
bool Admits(const CallerPolicy& policy, const Peer& peer, const Roots& roots);

/// The text a refused caller receives with PermissionDenied.
std::string RefusalMessage(const CallerPolicy& policy);

}  // namespace tarvi::server
