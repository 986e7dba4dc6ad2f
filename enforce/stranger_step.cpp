// The strangers step, at the end of every pass over every task: the tasks found wholly on
// isolated CPUs are judged by cgroup, and the strangers among them are listed and, with the
// policy move, moved to what their cpuset allows that is not isolated.
#include <algorithm>
#include <cstdio>

#include "cpus/cpu_list.h"
#include "cpus/task_flags.h"
#include "enforce/enforcer.h"
#include "utils/container.h"
#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/task_dir.h"

namespace tarvi::enforce {
namespace {

// PF_EXITING: a task on its way out, or a zombie, is nobody's to move.
constexpr uint64_t kExitingFlag = 0x00000004;

std::string taskFile(const std::string& proc, pid_t tid, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%d/%s", proc.c_str(), tid, name);
  return path;
}

}  // namespace

std::vector<Stranger> Enforcer::Strangers() {
  std::lock_guard<std::mutex> g(strangersMu);
  return strangersLeft;
}

std::set<pid_t> Enforcer::listPinnedNoLock(const cpuSet& mask) {
  if (kernelTasks == nullptr) return {};
  Result<std::string> text = ReadFile(roots.sys + "/devices/system/cpu/online");
  Result<cpuSet> online = text.Ok() ? cpus::ParseCpuList(text.Value()) : text.Err();
  if (!online.Ok()) return {};
  const cpuSet rest = cpus::Without(online.Value(), mask);
  if (rest.Empty()) return {};
  // A task wholly on isolated CPUs lacks every other CPU: the kernel lists those, a pass's
  // own listing (tasks on isolated CPUs and on another) never does.
  Result<std::vector<kernel::TaskId>> tasks =
      kernelTasks->HostTasks(rest, kernel::Listing::GiveBack);
  if (!tasks.Ok()) return {};
  std::set<pid_t> out;
  for (const kernel::TaskId& t : tasks.Value()) {
    cpuSet current;
    if (ops.Get(t.tid, &current) != 0 || current.Empty()) continue;
    if (cpus::Without(current, mask).Empty()) out.insert(t.tid);
  }
  return out;
}

void Enforcer::strangersNoLock(const cpuSet& mask, std::set<pid_t> pinned) {
  if (!holders) return;
  if (!mask.Empty()) pinned.merge(listPinnedNoLock(mask));
  std::vector<Stranger> left;
  if (!pinned.empty()) {
    const std::vector<Holder> held = holders();
    // Found afresh: a container started since the last step must not make its tasks strangers.
    Result<std::vector<std::string>> dirs = ContainerDirs(roots, containerCgroups);
    const CgroupLayout layout = DetectCgroupLayout(roots);
    for (pid_t tid : pinned) {
      if (!dirs.Ok()) break;
      Result<std::string> cgroupText = ReadFile(taskFile(roots.proc, tid, "cgroup"));
      if (!cgroupText.Ok()) continue;  // gone, or not ours to read: not provably a stranger
      const TaskCgroups cgroups = ParseTaskCgroups(cgroupText.Value(), layout);
      cpuSet current;
      if (ops.Get(tid, &current) != 0) continue;
      std::optional<std::string> holder = StrangerOf(held, dirs.Value(), cgroups, current);
      if (!holder) continue;
      Result<std::string> stat = ReadFile(taskFile(roots.proc, tid, "stat"));
      Result<std::string> status = ReadFile(taskFile(roots.proc, tid, "status"));
      if (!stat.Ok() || !status.Ok()) continue;
      std::optional<TaskStat> st = ParseTaskStat(stat.Value());
      std::optional<uint64_t> start = ParseTaskStart(stat.Value());
      std::optional<pid_t> pid = ParseTgid(status.Value());
      // Kernel threads run where the kernel puts them; the interrupt steering answers for those.
      if (!st || !start || !pid ||
          (st->flags & (cpus::kNoSetAffinityFlag | cpus::kKernelThreadFlag | kExitingFlag)) != 0) {
        continue;
      }
      Stranger s{.pid = *pid,
                 .tid = tid,
                 .comm = std::string(st->comm),
                 .cpus = current,
                 .holder = *holder,
                 // Where a version 1 cpuset exists, it is what confines the task's CPUs.
                 .cgroup = cgroups.cpuset.empty() ? cgroups.unified : cgroups.cpuset};
      auto it = strangersSaid.find(tid);
      const bool saidBefore = it != strangersSaid.end() && it->second == *start;
      strangersSaid[tid] = *start;
      if (!moveStrangerNoLock(s, *start, cgroups, layout, mask, saidBefore)) left.push_back(s);
    }
  }
  std::erase_if(strangersSaid, [&](const auto& said) {
    Result<std::string> stat = ReadFile(taskFile(roots.proc, said.first, "stat"));
    return !stat.Ok() || ParseTaskStart(stat.Value()) != said.second;
  });
  std::sort(left.begin(), left.end(), [](const Stranger& a, const Stranger& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.tid < b.tid;
  });
  observer->StrangersFound(left.size());
  std::lock_guard<std::mutex> g(strangersMu);
  strangersLeft = std::move(left);
}

bool Enforcer::moveStrangerNoLock(const Stranger& s, uint64_t start, const TaskCgroups& cgroups,
                                  const CgroupLayout& layout, const cpuSet& mask,
                                  bool saidBefore) {
  const std::string cpus = cpus::FormatCpuList(s.cpus);
  if (strangerPolicy == StrangerPolicy::Report) {
    if (!saidBefore) {
      log::Warnf("stranger pid %d tid %d (%s) in cgroup %s on isolated cpus %s of container %s: "
                 "left there (--strangers=report)",
                 s.pid, s.tid, s.comm.c_str(), s.cgroup.c_str(), cpus.c_str(), s.holder.c_str());
    }
    return false;
  }
  Result<cpuSet> allowed = CpusetOf(roots, layout, cgroups);
  const cpuSet target = allowed.Ok() ? cpus::Without(allowed.Value(), mask) : cpuSet();
  if (target.Empty()) {
    if (!saidBefore) {
      log::Warnf("stranger pid %d tid %d (%s) in cgroup %s on isolated cpus %s of container %s: "
                 "left there, its cpuset allows no other cpu",
                 s.pid, s.tid, s.comm.c_str(), s.cgroup.c_str(), cpus.c_str(), s.holder.c_str());
    }
    return false;
  }
  const uint64_t readAt = MonotonicNs();
  if (int err = ops.Set(s.tid, target); err != 0) {
    if (!saidBefore) {
      log::Warnf("stranger pid %d tid %d (%s) in cgroup %s on isolated cpus %s of container %s: "
                 "cannot be moved: %s",
                 s.pid, s.tid, s.comm.c_str(), s.cgroup.c_str(), cpus.c_str(), s.holder.c_str(),
                 ErrnoText(err).c_str());
    }
    return false;
  }
  // The kernel keeps what the cpuset allows of what was asked: that is where the task went.
  cpuSet applied = target;
  if (ops.Get(s.tid, &applied) != 0) applied = target;
  // Remembered as any narrowed task is, so that the give-back hands the task its pin back.
  masks.Narrowed(s.tid, start, s.cpus, applied, readAt);
  observer->StrangerMoved();
  if (!saidBefore) {
    log::Infof("stranger pid %d tid %d (%s) in cgroup %s on isolated cpus %s of container %s "
               "moved to cpus %s",
               s.pid, s.tid, s.comm.c_str(), s.cgroup.c_str(), cpus.c_str(), s.holder.c_str(),
               cpus::FormatCpuList(applied).c_str());
  }
  return true;
}

}  // namespace tarvi::enforce
