/*
 * Finds which CPUs the host's root cpuset offers by locating the cgroup mounts of the current
 * process. FindCgroupMountpoints joins the controller names of /proc/self/cgroup with the mounts
 * of /proc/self/mountinfo, and ReadAvailableCPUs turns the result into a CPU list text. Sources
 * are tried in a fixed order: the version 1 cpuset mount, the unified hierarchy, then the online
 * CPUs in sysfs. Failures reach the caller of ReadAvailableCPUs as an empty string.
 */
#include "client/cpuset_root.h"

#include <sstream>

#include "utils/log.h"
#include "utils/mountinfo.h"
#include "utils/sys_error.h"

namespace tarvi::client {
namespace {

// Keeps empty fields, so "" gives one empty string and "a," gives "a" and "". In the last round
// `pos` is npos, and substr cuts the oversized count at the end of the text.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The CPU list of `cpusPath`, trimmed; "" unless the memory nodes beside it can be read too.
std::string readCpusAndMems(const std::string& cpusPath, const std::string& memsPath) {
  Result<std::string> cpus = ReadFile(cpusPath);
  Result<std::string> mems = ReadFile(memsPath);
  if (!cpus.Ok() || !mems.Ok()) return "";
  return trimSpace(cpus.Value());
}

}  // namespace

Result<std::vector<std::string>> ParseCgroupFile(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& line : lines(text)) {
    size_t first = line.find(':');
    // A missing first colon carries npos over to `second`, so one test covers lines with no colon
    // and lines with one.
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      return Error::Format("invalid cgroup entry: must contain at least two colons: %s",
                           line.c_str());
    }
    // Takes the field between the colons: in "2:cpu,cpuacct:/" they stand at 1 and 13, so 11
    // characters from index 2 give "cpu,cpuacct".
    for (const auto& n : split(line.substr(first + 1, second - first - 1), ',')) {
      // The unified hierarchy's line "0::/" has an empty field and adds no name.
      if (!n.empty()) names.push_back(n);
    }
  }
  return names;
}

std::vector<CgroupMount> ParseCgroupMounts(const std::string& mountinfo,
                                           const std::vector<std::string>& subsystems) {
  // A working copy: a controller is erased once a mount has claimed it, so a later mount of the
  // same controller finds nothing to take.
  std::vector<std::string> wanted = subsystems;
  std::vector<CgroupMount> mounts;
  for (const MountEntry& e : ParseMountInfo(mountinfo)) {
    if (e.fsType != "cgroup") continue;
    CgroupMount m{.mountpoint = e.mountPoint};
    for (const auto& opt : e.superOptions) {
      for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        if (*it == opt) {
          m.subsystems.push_back(opt);
          wanted.erase(it);
          // Must follow the erase at once, since erasing invalidates `it`.
          break;
        }
      }
    }
    if (!m.subsystems.empty()) mounts.push_back(std::move(m));
  }
  return mounts;
}

Result<std::map<std::string, std::string>> FindCgroupMountpoints(const Roots& roots) {
  const char* kPrefix = "Failed to parse cgroup information";
  Result<std::string> mountinfo = ReadFile(roots.proc + "/self/mountinfo");
  if (!mountinfo.Ok()) return mountinfo.Err().Wrap(kPrefix);
  Result<std::string> cgroup = ReadFile(roots.proc + "/self/cgroup");
  if (!cgroup.Ok()) return cgroup.Err().Wrap(kPrefix);
  Result<std::vector<std::string>> names = ParseCgroupFile(cgroup.Value());
  if (!names.Ok()) return names.Err().Wrap(kPrefix);
  std::map<std::string, std::string> points;
  for (const auto& m : ParseCgroupMounts(mountinfo.Value(), names.Value())) {
    // Controllers mounted together share a path: cpu and cpuacct become two keys with one value.
    for (const auto& ss : m.subsystems) points[ss] = m.mountpoint;
  }
  return points;
}

std::string ReadAvailableCPUs(const Roots& roots) {
  Result<std::map<std::string, std::string>> points = FindCgroupMountpoints(roots);
  if (!points.Ok()) {
    log::Warnf("Failed to parse cgroup information: %s", points.Err().Message().c_str());
    return "";
  }
  auto it = points.Value().find("cpuset");
  if (it != points.Value().end()) {
    // Final even when it yields "": a version 1 cpuset that cannot be read does not fall through
    // to the sources below.
    return readCpusAndMems(it->second + "/cpuset.cpus", it->second + "/cpuset.mems");
  }
  // Without a v1 cpuset mount the unified hierarchy's root lists the CPUs while its cpuset
  // controller is enabled; with the controller off every online CPU is there to be had.
  Result<std::string> mountinfo = ReadFile(roots.proc + "/self/mountinfo");
  if (!mountinfo.Ok()) return "";
  // Reached when the process's own cgroup table names no cpuset. If a version 1 mount still
  // carries the controller, the unified files would not describe it, so the answer is empty.
  if (!ParseCgroupMounts(mountinfo.Value(), {"cpuset"}).empty()) return "";
  const std::string unified = FirstCgroup2Mount(ParseMountInfo(mountinfo.Value()));
  if (unified.empty()) return "";
  std::string cpus =
      readCpusAndMems(unified + "/cpuset.cpus.effective", unified + "/cpuset.mems.effective");
  if (!cpus.empty()) return cpus;
  return readCpusAndMems(roots.sys + "/devices/system/cpu/online",
                         roots.sys + "/devices/system/node/online");
}

}  // namespace tarvi::client
