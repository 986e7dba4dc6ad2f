#include "enforce/fence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "cpus/cpu_list.h"
#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::enforce {
namespace {

// One write of `text`: a cgroup file takes each value in a write of its own. `failed` gets the
// errno of a failure.
Error writeCgroup(const std::string& path, const std::string& text, int flags,
                  int* failed = nullptr) {
  // O_CREAT: a cgroup file is always there; a fixture tree makes it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | flags, 0644);
  if (fd < 0) {
    if (failed != nullptr) *failed = errno;
    return PathError("open", path, errno);
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n >= 0) return {};
  if (failed != nullptr) *failed = err;
  return PathError("write", path, err);
}

std::vector<pid_t> parsePids(const std::string& text) {
  std::vector<pid_t> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    pid_t pid = 0;
    if (std::from_chars(text.data() + at, text.data() + end, pid).ec == std::errc() && pid > 0) {
      out.push_back(pid);
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string FenceDir(const Roots& roots) { return CgroupDir(roots) + "/cpuset/tarvic-fence"; }

Fence::Fence(const Roots& roots)
    : root(CgroupDir(roots) + "/cpuset"), dir(FenceDir(roots)), proc(roots.proc) {}

Error Fence::setCpus(const cpus::cpuSet& isolated) {
  Result<std::string> all = ReadFile(root + "/cpuset.cpus");
  if (!all.Ok()) return all.Err();
  Result<cpus::cpuSet> rootCpus = cpus::ParseCpuList(TrimSpace(all.Value()));
  if (!rootCpus.Ok()) return rootCpus.Err().Wrap(root + "/cpuset.cpus");
  const cpus::cpuSet left = cpus::Without(rootCpus.Value(), isolated);
  if (left.Empty()) return Error("no CPU of the root cpuset is left outside the isolated ones");
  const std::string want = cpus::FormatCpuList(left);
  Result<std::string> now = ReadFile(dir + "/cpuset.cpus");
  if (now.Ok() && TrimSpace(now.Value()) == want) return {};
  return writeCgroup(dir + "/cpuset.cpus", want + "\n", O_TRUNC);
}

Error Fence::prepare(const cpus::cpuSet& isolated) {
  struct stat st;
  // Only the version 1 hierarchy has the file at its root; on the unified hierarchy moving a
  // task decides nothing about its CPUs.
  if (::stat((root + "/cpuset.cpus").c_str(), &st) != 0) {
    return Error("no version 1 cpuset hierarchy at " + root);
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  // A new cpuset takes no task before it has memory nodes; the root's are every node.
  Result<std::string> mems = ReadFile(dir + "/cpuset.mems");
  if (!mems.Ok() || TrimSpace(mems.Value()).empty()) {
    Result<std::string> rootMems = ReadFile(root + "/cpuset.mems");
    if (!rootMems.Ok()) return rootMems.Err();
    if (Error err = writeCgroup(dir + "/cpuset.mems", rootMems.Value(), O_TRUNC); err) return err;
  }
  return setCpus(isolated);
}

Error Fence::Enclose(pid_t pid, const cpus::cpuSet& isolated) {
  const std::string own = proc + "/" + std::to_string(pid) + "/cpuset";
  Result<std::string> in = ReadFile(own);
  if (!in.Ok()) return in.Err();
  // A task of a container's cpuset is that container's to keep; the fence takes only tasks that
  // would otherwise have every CPU.
  if (TrimSpace(in.Value()) != "/") {
    return Error::Format("process %d is in cpuset %s, not the root cpuset", pid,
                         TrimSpace(in.Value()).c_str());
  }
  if (Error err = prepare(isolated); err) return err;
  return writeCgroup(dir + "/cgroup.procs", std::to_string(pid) + "\n", O_APPEND);
}

void Fence::Follow(const cpus::cpuSet& isolated) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return;
  if (isolated.Empty()) {
    (void)Release();
    return;
  }
  if (Error err = setCpus(isolated); err) {
    log::Errorf("cannot set the CPUs of the fence %s: %s", dir.c_str(), err.Message().c_str());
  }
}

std::vector<pid_t> Fence::Release() {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {};
  std::vector<pid_t> moved;
  Result<std::string> procs = ReadFile(dir + "/cgroup.procs");
  for (pid_t pid : procs.Ok() ? parsePids(procs.Value()) : std::vector<pid_t>{}) {
    int failed = 0;
    Error err = writeCgroup(root + "/cgroup.procs", std::to_string(pid) + "\n", O_APPEND, &failed);
    // A process that ended meanwhile has nothing to go back.
    if (!err) {
      moved.push_back(pid);
    } else if (failed != ESRCH) {
      log::Errorf("cannot move process %d out of the fence: %s", pid, err.Message().c_str());
    }
  }
  // Tasks the daemon cannot see (another PID namespace's daemon fenced them) keep it busy.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    log::Infof("the fence %s stays: %s", dir.c_str(), ErrnoText(errno).c_str());
  }
  if (!moved.empty()) {
    log::Infof("released %zu processes from the fence %s", moved.size(), Fence::kName);
  }
  return moved;
}

}  // namespace tarvi::enforce
