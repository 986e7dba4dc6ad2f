/*
 * Turns the kernel's mountinfo text into MountEntry values and finds the first cgroup2 mount among
 * them. ParseMountInfo takes one line at a time, splits it at blanks and only then decodes the
 * mount point, so an escaped blank cannot break a path apart.
 */
#include "utils/mountinfo.h"

#include <string_view>

namespace tarvi {
namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  // Empty pieces are kept, so field positions hold: "a,,b" gives three pieces and an empty text
  // gives one.
  for (;;) {
    size_t pos = s.find(sep);
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// The kernel writes a blank, tab, line break or backslash of a path as a backslash and three
// octal digits.
std::string unescapeOctal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // A first digit of at most 3 keeps the result within a byte. "\040" gives 0 + 4 * 8 + 0 =
      // 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> mounts;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::vector<std::string> f = split(line, ' ');
    // The number of optional fields varies and may be zero, so the "-" is searched for from index
    // 6.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") sep++;
    // Skips blank lines and lines without a separator or type. Past this point f has at least
    // eight fields, so f[4] exists.
    if (sep + 1 >= f.size()) continue;
    MountEntry m{.mountPoint = unescapeOctal(f[4]), .fsType = f[sep + 1]};
    if (sep + 3 < f.size()) m.superOptions = split(f[sep + 3], ',');
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::string FirstCgroup2Mount(const std::vector<MountEntry>& mounts) {
  for (const MountEntry& m : mounts) {
    if (m.fsType == "cgroup2") return m.mountPoint;
  }
  return "";
}

}  // namespace tarvi
