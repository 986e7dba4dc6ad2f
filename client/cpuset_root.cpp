#include "client/cpuset_root.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utils/log.h"
#include "utils/sys_error.h"

namespace tarvi::client {
namespace {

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

// Mount points escape blanks and a few other bytes as a backslash and three octal digits.
std::string unescapeOctal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<std::vector<std::string>> ParseCgroupFile(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& line : lines(text)) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      return Error::Format("invalid cgroup entry: must contain at least two colons: %s",
                           line.c_str());
    }
    for (const auto& n : split(line.substr(first + 1, second - first - 1), ',')) {
      if (!n.empty()) names.push_back(n);
    }
  }
  return names;
}

std::vector<CgroupMount> ParseCgroupMounts(const std::string& mountinfo,
                                           const std::vector<std::string>& subsystems) {
  std::vector<std::string> wanted = subsystems;
  std::vector<CgroupMount> mounts;
  for (const auto& line : lines(mountinfo)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::vector<std::string> f = split(line, ' ');
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") sep++;
    if (f.size() < 5 || sep + 3 >= f.size() || f[sep + 1] != "cgroup") continue;
    CgroupMount m{.mountpoint = unescapeOctal(f[4])};
    for (const auto& opt : split(f[sep + 3], ',')) {
      for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        if (*it == opt) {
          m.subsystems.push_back(opt);
          wanted.erase(it);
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
  if (it == points.Value().end()) return "";
  Result<std::string> cpus = ReadFile(it->second + "/cpuset.cpus");
  Result<std::string> mems = ReadFile(it->second + "/cpuset.mems");
  if (!cpus.Ok() || !mems.Ok()) return "";
  return trimSpace(cpus.Value());
}

}  // namespace tarvi::client
