// The container step: the threads of the container cgroups off the isolated CPUs, every fast
// period, listed by the kernel where it can, else read from the cgroups' own files.
#include "enforce/enforcer.h"

#include <cstdio>

#include "utils/container.h"
#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/task_dir.h"

namespace tarvi::enforce {
namespace {

// A line of a "tasks" or "cgroup.threads" file that is a decimal thread id; anything else is
// skipped.
bool parseTid(std::string_view s, pid_t* out) {
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // A cgroup lists threads of other PID namespaces as 0; 0 would name the daemon's own thread.
  if (v == 0 || v > INT32_MAX) return false;
  *out = static_cast<pid_t>(v);
  return true;
}

// One thread a cgroup lists, off the isolated CPUs. As the cgroup files list them, each thread
// is a task of its own, reached through its own top-level entry.
void moveListedThread(AffinityOps& ops, const std::string& proc, const cpuSet& mask, pid_t tid,
                      OwnMasks* memory) {
  char statPath[4096];
  snprintf(statPath, sizeof statPath, "%s/%d/stat", proc.c_str(), tid);
  updateTask(ops, mask, tid, 0, statPath, Direction::Remove, memory);
}

}  // namespace

void Enforcer::ForgetContainerDirs() { containerDirsStale = true; }

bool Enforcer::containerStepListed() {
  // Finding the container cgroups again costs a glob per pattern; the kernel says when a cgroup
  // was made, removed or renamed, and the pass over every task catches anything else.
  uint64_t gen = kernelTasks->CgroupChanges();
  if (containerDirsStale || gen != containerDirsGen) {
    Result<std::vector<std::string>> dirs = ContainerDirs(roots, containerCgroups);
    if (!dirs.Ok()) return false;
    containerDirs = dirs.TakeValue();
    containerDirsGen = gen;
    containerDirsStale = false;
    observer->ContainerCgroupsFound(containerDirs);
  }
  if (containerDirs.empty()) return true;
  std::unique_lock<PiMutex> walk(walkMu);
  cpuSet mask = isolated();
  if (mask.Empty()) return true;
  Result<std::vector<kernel::TaskId>> tasks = kernelTasks->ContainerTasks(containerDirs, mask);
  if (!tasks.Ok()) {
    // Said once until the listing works again: the step comes back every half second.
    if (tasks.Err().Message() != containerListingFault) {
      containerListingFault = tasks.Err().Message();
      log::Warnf("the kernel could not list the container threads, reading their cgroups: %s",
                 containerListingFault.c_str());
    }
    containerDirsStale = true;
    return false;
  }
  containerListingFault.clear();
  takeChoicesNoLock();
  {
    ObservedWalk observed(ops, *observer, WalkKind::Container);
    for (const kernel::TaskId& t : tasks.Value()) {
      moveListedThread(observed, roots.proc, mask, t.tid, &masks);
    }
  }
  walk.unlock();
  // Also what the escape corrections since the last step changed.
  saveMasks();
  return true;
}

Error Enforcer::ContainerStep() {
  if (kernelTasks != nullptr && kernelTasks->ListsContainers() && containerStepListed()) {
    return {};
  }
  Result<std::vector<std::string>> files = ContainerTaskFiles(roots, containerCgroups);
  if (!files.Ok()) return files.Err();
  reportDirs(files.Value());
  if (files.Value().empty()) return {};
  Error err = moveFileTasks(files.Value());
  saveMasks();
  return err;
}

Error Enforcer::moveFileTasks(const std::vector<std::string>& files) {
  std::lock_guard<PiMutex> walk(walkMu);
  cpuSet mask = isolated();
  takeChoicesNoLock();
  ObservedWalk observed(ops, *observer, WalkKind::Container);
  Error err;
  for (const std::string& path : files) {
    Result<std::string> tasks = ReadFile(path);
    if (!tasks.Ok()) {
      err = Error::Format("read file %s failed:%s", path.c_str(), tasks.Err().Message().c_str());
      break;
    }
    std::string_view rest = tasks.Value();
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      pid_t tid;
      if (parseTid(line, &tid)) moveListedThread(observed, roots.proc, mask, tid, &masks);
    }
  }
  return err;
}

void Enforcer::reportDirs(const std::vector<std::string>& files) {
  std::vector<std::string> dirs = DirsOf(files);
  if (dirs == reportedDirs) return;
  reportedDirs = dirs;
  observer->ContainerCgroupsFound(dirs);
}

}  // namespace tarvi::enforce
