#include "utils/roots.h"

namespace tarvi {

std::string RunDir(const Roots& r) { return r.run + "/tarvicd"; }
std::string StateFile(const Roots& r) { return RunDir(r) + "/runtime.json"; }
std::string SocketPath(const Roots& r) { return RunDir(r) + "/tarvicd.sock"; }
std::string RuncStateDir(const Roots& r) { return r.run + "/runc"; }
std::string DockerStateDir(const Roots& r) { return r.run + "/docker/runtime-runc/moby"; }
std::string ContainerdK8sStateDir(const Roots& r) { return r.run + "/containerd/runc/k8s.io"; }
std::string ContainerdMobyStateDir(const Roots& r) { return r.run + "/containerd/runc/moby"; }
std::string CrunStateDir(const Roots& r) { return r.run + "/crun"; }
std::string CpusetDockerDir(const Roots& r) { return r.sys + "/fs/cgroup/cpuset/docker"; }

}  // namespace tarvi
