#include "server/admission.h"

#include <algorithm>

#include "utils/sys_error.h"

namespace tarvi::server {

bool Admits(const CallerPolicy& policy, const Peer& peer, const Roots& roots) {
  if (!peer.local) return true;
  if (peer.uid == 0 || peer.uid == policy.self) return true;
  if (!policy.group) return false;
  if (peer.gid == *policy.group) return true;
  std::optional<std::vector<gid_t>> groups = peer.groups;
  // Older kernels do not tell the groups with the credentials; a peer outside our PID
  // namespace has pid 0 and no status file to read.
  if (!groups && peer.pid > 0) {
    Result<std::string> status = ReadFile(roots.proc + "/" + std::to_string(peer.pid) + "/status");
    if (status.Ok()) groups = ParseStatusGroups(status.Value());
  }
  return groups && std::find(groups->begin(), groups->end(), *policy.group) != groups->end();
}

std::string RefusalMessage(const CallerPolicy& policy) {
  if (!policy.group) return "permission denied: tarvicd serves root only";
  return "permission denied: tarvicd serves root and the group " + policy.groupName + " only";
}

}  // namespace tarvi::server
