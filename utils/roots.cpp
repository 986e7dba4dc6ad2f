/*
 * Builds the paths the daemon reads and writes by appending fixed suffixes to the proc, sys and
 * run roots of a Roots value, so changing one root moves the paths under it together. RunDir,
 * CgroupDir and SelfTaskDir also serve as prefixes for other helpers, so an edit to one of them
 * carries over to those. The path helpers only join strings: they neither check that a path exists
 * nor create it, and a root ending in a slash yields a double slash. StatfsType alone asks the
 * kernel.
 */
#include "utils/roots.h"

#include <sys/vfs.h>

#include <cerrno>

#include "utils/sys_error.h"

namespace tarvi {

Result<uint64_t> StatfsType(const std::string& path) {
  struct statfs st;
  // errno goes into the same call that builds the error, before any other library call can
  // overwrite it.
  if (::statfs(path.c_str(), &st) != 0) return PathError("statfs", path, errno);
  return static_cast<uint64_t>(st.f_type);
}

std::string RunDir(const Roots& r) { return r.run + "/tarvicd"; }
std::string StateFile(const Roots& r) { return RunDir(r) + "/runtime.json"; }
std::string IntentFile(const Roots& r) { return RunDir(r) + "/intent.json"; }
std::string ManualFile(const Roots& r) { return RunDir(r) + "/manual.json"; }
std::string OwnMasksFile(const Roots& r) { return RunDir(r) + "/masks.json"; }
std::string SocketPath(const Roots& r) { return RunDir(r) + "/tarvicd.sock"; }
std::string RuncStateDir(const Roots& r) { return r.run + "/runc"; }
std::string DockerStateDir(const Roots& r) { return r.run + "/docker/runtime-runc/moby"; }
std::string ContainerdK8sStateDir(const Roots& r) { return r.run + "/containerd/runc/k8s.io"; }
std::string ContainerdMobyStateDir(const Roots& r) { return r.run + "/containerd/runc/moby"; }
std::string CrunStateDir(const Roots& r) { return r.run + "/crun"; }
std::string CpusetDockerDir(const Roots& r) { return CgroupDir(r) + "/cpuset/docker"; }
std::string CgroupDir(const Roots& r) { return r.sys + "/fs/cgroup"; }
std::string ProcIrqDir(const Roots& r) { return r.proc + "/irq"; }
std::string WorkqueueCpumask(const Roots& r) {
  return r.sys + "/devices/virtual/workqueue/cpumask";
}
std::string IrqStateFile(const Roots& r) { return RunDir(r) + "/irq.json"; }
std::string IrqbalanceDir(const Roots& r) { return r.run + "/irqbalance"; }
std::string SelfTaskDir(const Roots& r) { return r.proc + "/self/task"; }
std::string SelfTaskComm(const Roots& r, int tid) {
  return SelfTaskDir(r) + "/" + std::to_string(tid) + "/comm";
}
std::string VmlinuxBtf(const Roots& r) { return r.sys + "/kernel/btf/vmlinux"; }
std::string SelfPidNs(const Roots& r) { return r.proc + "/self/ns/pid"; }
std::string SelfStatus(const Roots& r) { return r.proc + "/self/status"; }

}  // namespace tarvi
