#pragma once

#include <map>
#include <string>
#include <string_view>

// The annotations pods add to a container's configuration: the pod's own request for isolated
// CPUs, and the mark Kubernetes engines put on a pod's sandbox (pause) container.
namespace tarvi::oci {

/// The annotation through which a pod asks for CPUs: a CPU list or "cpuset".
inline constexpr std::string_view kIsolationAnnotation = "tarvic.io/isolation-cores";

/// True when `annotations` mark the pod sandbox container: containerd's
/// "io.kubernetes.cri.container-type" or CRI-O's "io.kubernetes.cri-o.ContainerType" is
/// "sandbox".
bool IsPodSandbox(const std::map<std::string, std::string>& annotations);

}  // namespace tarvi::oci
