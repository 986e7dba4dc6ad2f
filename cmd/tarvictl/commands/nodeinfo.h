#pragma once

#include "cmd/tarvictl/app.h"

namespace tarvi::tarvictl::commands {

/// The command "nodeinfo": prints the daemon's node description and a line end. Fails with
/// status 255 and "failed to get new client:%v" or "failed to get server node info:%v".
Command Nodeinfo();

}  // namespace tarvi::tarvictl::commands
