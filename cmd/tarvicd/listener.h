#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "utils/error.h"

namespace tarvi::tarvicd {

/// Creates the listeners for a protocol and address: "unix" (a socket file owned by user 0 and
/// `group`, else the process's group, mode 0660, replacing whatever file is at the path),
/// "tcp" (host:port) or "fd" (sockets handed over by systemd socket activation). A descriptor
/// handed over that is not a listening socket leaves an empty place (fd -1) in the list. Returns
/// the cause on failure.
Result<std::vector<server::Listener>> NewListeners(const std::string& proto,
                                                   const std::string& addr,
                                                   std::optional<gid_t> group = std::nullopt);

/// A Unix stream socket at `path`, owned by `uid` and `gid` with mode 0660 from the moment it
/// exists; every failure reads "can't create unix socket %s: %v" ("chown <path>: operation not
/// permitted" when the process may not make files for that owner).
Result<server::Listener> ListenUnix(const std::string& path, uid_t uid, gid_t gid);
/// A TCP listener on host:port.
Result<server::Listener> ListenTCP(const std::string& addr);
/// The socket-activated listeners selected by `addr` (empty or "*": all; a number: that
/// descriptor alone, the others closed). Reads and removes LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES.
Result<std::vector<server::Listener>> ListenFD(const std::string& addr);

}  // namespace tarvi::tarvicd
