/*
 * Reports readiness to systemd from a detached thread, so the caller never waits for the send.
 */
#include "cmd/tarvicd/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <thread>

namespace tarvi::tarvicd {

void NotifyReadyInBackground() {
  const char* sock = getenv("NOTIFY_SOCKET");
  if (!sock || !*sock) return;
  std::thread([] { (void)sd_notify(0, "READY=1"); }).detach();
}

}  // namespace tarvi::tarvicd
