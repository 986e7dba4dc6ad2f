/*
 * Recognizes a pod's sandbox container: either engine's annotation key suffices, and its value
 * must equal "sandbox" exactly.
 */
#include "oci/pod.h"

namespace tarvi::oci {

bool IsPodSandbox(const std::map<std::string, std::string>& annotations) {
  for (const char* key :
       {"io.kubernetes.cri.container-type", "io.kubernetes.cri-o.ContainerType"}) {
    auto it = annotations.find(key);
    if (it != annotations.end() && it->second == "sandbox") return true;
  }
  return false;
}

}  // namespace tarvi::oci
