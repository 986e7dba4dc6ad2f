/*
 * Finds containers through the file system alone. IsContainerRunning looks an id up in runtime
 * state directories, while ContainerTaskFiles collects the files that list container threads,
 * either from the caller's globs or from the version 1 directory followed by the built-in globs on
 * the unified hierarchy. ContainerDirs and DirsOf derive directories from that same list, so both
 * views agree in content and order. No state is kept between calls; each one reads the disk again.
 */
#include "utils/container.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utils/cgroup_layout.h"
#include "utils/sys_error.h"

namespace tarvi {

std::vector<std::string> DefaultRuntimeRoots(const Roots& roots) {
  return {RuncStateDir(roots), DockerStateDir(roots), ContainerdK8sStateDir(roots),
          ContainerdMobyStateDir(roots), CrunStateDir(roots)};
}

// The id check also guards the lookup itself: an empty id would find the root directory, and
// c_str() would cut an id at a NUL byte, so "c1\0x" would be taken for c1.
bool IsContainerRunning(const std::vector<std::string>& runtimeRoots, const std::string& id) {
  // The id is one path component: anything that would climb or descend names no container.
  if (id.empty() || id == "." || id == ".." ||
      id.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return false;
  }
  for (const std::string& dir : runtimeRoots) {
    struct stat st;
    if (::stat((dir + "/" + id).c_str(), &st) == 0) return true;
  }
  return false;
}

// The order here is the order of the results. A * does not match a slash, so the Kubernetes
// patterns come in pairs, for pods directly under the top group and for pods one level deeper.
const std::vector<std::string> kUnifiedContainerCgroups = {
    "docker/*",
    "system.slice/docker-*.scope",
    "machine.slice/libpod-*.scope",
    "libpod_parent/libpod-*",
    "kubepods.slice/*/cri-containerd-*.scope",
    "kubepods.slice/*/*/cri-containerd-*.scope",
    "kubepods.slice/*/crio-*.scope",
    "kubepods.slice/*/*/crio-*.scope",
    "kubepods/pod*/*",
    "kubepods/*/pod*/*",
};

namespace {

// Names of the subdirectories of dir, sorted. Absent dir: an empty list.
Result<std::vector<std::string>> listSubdirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // Only a missing directory means "no containers"; other failures, such as denied permission,
    // reach the caller.
    if (errno == ENOENT) return std::vector<std::string>{};
    return PathError("open", dir, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. The link itself is examined then, so
    // symlinks are left out just as they are when d_type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) names.push_back(std::move(name));
    errno = 0;
  }
  // Saved at once, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return PathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

// The directories matching an absolute glob pattern, sorted; unreadable parts match nothing.
std::vector<std::string> globDirs(const std::string& pattern) {
  // Zeroed so that globfree is valid even when glob matched nothing or failed.
  glob_t g{};
  std::vector<std::string> dirs;
  // GLOB_MARK ends each directory with a slash, which tells them from files.
  if (::glob(pattern.c_str(), GLOB_MARK, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string p = g.gl_pathv[i];
      if (p.size() > 1 && p.back() == '/') {
        // "/x/docker/d1/" becomes "/x/docker/d1", so callers can append "/tasks" without doubling
        // the slash.
        p.pop_back();
        dirs.push_back(std::move(p));
      }
    }
  }
  ::globfree(&g);
  return dirs;
}

// A mount point taken literally inside a glob pattern.
std::string escapeGlob(const std::string& s) {
  std::string out;
  for (char c : s) {
    // "s[1]*" becomes "s\[1\]\*", which glob matches as plain text.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> ContainerTaskFiles(const Roots& roots,
                                                    const std::vector<std::string>& patterns) {
  std::vector<std::string> files;
  // Configured patterns bypass both the version 1 listing and the layout detection. A directory
  // matched by two patterns is listed twice.
  if (!patterns.empty()) {
    for (const std::string& pattern : patterns) {
      for (const std::string& dir : globDirs(pattern)) {
        // A version 1 directory lists its threads in "tasks"; the unified one has none.
        const std::string tasks = dir + "/tasks";
        files.push_back(::access(tasks.c_str(), F_OK) == 0 ? tasks : dir + "/cgroup.threads");
      }
    }
    return files;
  }
  const std::string v1 = CpusetDockerDir(roots);
  Result<std::vector<std::string>> entries = listSubdirs(v1);
  if (!entries.Ok()) {
    return Error::Format("read dir %s failed:%s", v1.c_str(), entries.Err().Message().c_str());
  }
  // The tasks file is not checked for existence here, so a reader has to cope with a container
  // that has gone meanwhile.
  for (const std::string& name : entries.Value()) files.push_back(v1 + "/" + name + "/tasks");
  const CgroupLayout layout = DetectCgroupLayout(roots);
  const std::string& mount = layout.unified;
  // Without a unified hierarchy the version 1 files are the whole answer.
  if (mount.empty()) return files;
  // A mount at "/" must not give patterns starting with "//".
  const std::string base = escapeGlob(mount == "/" ? "" : mount);
  for (const std::string& rel : kUnifiedContainerCgroups) {
    for (std::string& dir : globDirs(base + "/" + rel)) {
      files.push_back(std::move(dir) + "/cgroup.threads");
    }
  }
  return files;
}

std::vector<std::string> DirsOf(const std::vector<std::string>& taskFiles) {
  std::vector<std::string> dirs;
  dirs.reserve(taskFiles.size());
  // "/a/c1/tasks" gives "/a/c1". Each entry needs a slash, which the paths built by
  // ContainerTaskFiles have.
  for (const std::string& f : taskFiles) dirs.push_back(f.substr(0, f.rfind('/')));
  return dirs;
}

Result<std::vector<std::string>> ContainerDirs(const Roots& roots,
                                               const std::vector<std::string>& patterns) {
  Result<std::vector<std::string>> files = ContainerTaskFiles(roots, patterns);
  if (!files.Ok()) return files.Err();
  return DirsOf(files.Value());
}

}  // namespace tarvi
