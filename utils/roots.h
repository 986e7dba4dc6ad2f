#pragma once

#include <string>

namespace tarvi {

/// Where the host's /proc, /sys and /run are. Production uses Roots{}; tests point all three
/// into a fixture tree. Roots only ever come through constructors.
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string run = "/run";
};

/// The daemon's run directory, "<run>/tarvicd".
std::string RunDir(const Roots& r);
/// The runtime state file, "<run>/tarvicd/runtime.json".
std::string StateFile(const Roots& r);
/// The daemon's default socket, "<run>/tarvicd/tarvicd.sock".
std::string SocketPath(const Roots& r);
/// Runtime state directories of the container runtimes, in the order they are searched.
std::string RuncStateDir(const Roots& r);            // <run>/runc
std::string DockerStateDir(const Roots& r);          // <run>/docker/runtime-runc/moby
std::string ContainerdK8sStateDir(const Roots& r);   // <run>/containerd/runc/k8s.io
std::string ContainerdMobyStateDir(const Roots& r);  // <run>/containerd/runc/moby
std::string CrunStateDir(const Roots& r);            // <run>/crun
/// The container cpuset hierarchy, "<sys>/fs/cgroup/cpuset/docker".
std::string CpusetDockerDir(const Roots& r);

}  // namespace tarvi
