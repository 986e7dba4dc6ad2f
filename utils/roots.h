#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "utils/error.h"

namespace tarvi {

/// The type of the file system a path resolves to now (statfs's f_type), or why it cannot be
/// told ("statfs <path>: ...").
using FsTypeFunc = std::function<Result<uint64_t>(const std::string& path)>;
/// The real FsTypeFunc: statfs(2), following symbolic links.
Result<uint64_t> StatfsType(const std::string& path);

/// Where the host's /proc, /sys and /run are, and what is mounted where. Production uses
/// Roots{}; tests point all three into a fixture tree and answer fsType from a table. Roots
/// only ever come through constructors.
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string run = "/run";
  FsTypeFunc fsType = StatfsType;
};

/// The daemon's run directory, "<run>/tarvicd".
std::string RunDir(const Roots& r);
/// The runtime state file, "<run>/tarvicd/runtime.json".
std::string StateFile(const Roots& r);
/// The isolation plugin's creates and destroys under way, "<run>/tarvicd/intent.json".
std::string IntentFile(const Roots& r);
/// The isolation records kept by hand, "<run>/tarvicd/manual.json".
std::string ManualFile(const Roots& r);
/// The masks tasks had before the isolation narrowed them, "<run>/tarvicd/masks.json".
std::string OwnMasksFile(const Roots& r);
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
/// Where the cgroup hierarchies are mounted, "<sys>/fs/cgroup".
std::string CgroupDir(const Roots& r);
/// The kernel's interrupt directory, "<proc>/irq".
std::string ProcIrqDir(const Roots& r);
/// The CPUs unbound workqueues may run on, "<sys>/devices/virtual/workqueue/cpumask".
std::string WorkqueueCpumask(const Roots& r);
/// The interrupt values the daemon changed and will give back, "<run>/tarvicd/irq.json".
std::string IrqStateFile(const Roots& r);
/// Where irqbalance keeps its control sockets, "<run>/irqbalance".
std::string IrqbalanceDir(const Roots& r);
/// The threads of the calling process, "<proc>/self/task".
std::string SelfTaskDir(const Roots& r);
/// The name of one thread of the calling process, "<proc>/self/task/<tid>/comm".
std::string SelfTaskComm(const Roots& r, int tid);
/// The kernel's own type information, "<sys>/kernel/btf/vmlinux".
std::string VmlinuxBtf(const Roots& r);
/// The calling process's PID namespace, "<proc>/self/ns/pid".
std::string SelfPidNs(const Roots& r);
/// The calling process's status, "<proc>/self/status".
std::string SelfStatus(const Roots& r);

}  // namespace tarvi
