#pragma once

#include <chrono>
#include <string>

#include "client/client.h"
#include "oci/oci.h"
#include "utils/error.h"

// What the node's owner decides for the hook: whether a CPU list may reach outside the
// container's own cpuset, and whether a container that asks may start while the daemon is down.
// The defaults keep a plain host as it always was: both only logged.
namespace tarvi::tarvigrip {

/// The hook's settings from its command line.
struct Policy {
  bool refuseOutsideCpuset = false;  // --cpus-outside-cpuset refuse
  bool refuseDaemonDown = false;     // --daemon-down refuse
  std::chrono::milliseconds dialTimeout = client::kDialLimit;  // --dial-timeout
};

/// Checks an option value of --cpus-outside-cpuset: "log" or "refuse".
Error CheckOutsideCpusetValue(const std::string& v);
/// Checks an option value of --daemon-down: "start" or "refuse".
Error CheckDaemonDownValue(const std::string& v);
/// Checks an option value of --dial-timeout: a positive duration such as "60s" or "1m30s".
Error CheckDialTimeoutValue(const std::string& v);

/// The policy of the option values, each already checked by its Check...Value.
Policy PolicyOf(const std::string& outsideCpuset, const std::string& daemonDown,
                const std::string& dialTimeout);

/// The refusal of a CPU list `list` that names a CPU outside the configuration's cpuset, or of
/// any list when the configuration has no cpuset; success otherwise, and for a list that does
/// not read as one (the usual checks refuse it).
Error CheckWithinCpuset(const std::string& list, const oci::Spec& spec);

}  // namespace tarvi::tarvigrip
