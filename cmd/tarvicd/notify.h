#pragma once

namespace tarvi::tarvicd {

/// Sends "READY=1" to the service manager from a background thread when NOTIFY_SOCKET is set and
/// not empty; the variable stays in the environment and the outcome is ignored.
void NotifyReadyInBackground();

}  // namespace tarvi::tarvicd
