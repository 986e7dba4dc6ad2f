/*
 * Decides from cgroup paths whether a task pinned to held CPUs is provably outside the containers
 * holding them, and finds which CPUs its cpuset allows. ParseTaskCgroups turns the text of a
 * cgroup file into absolute directories; StrangerOf compares those with the container directories,
 * and CpusetOf looks in them for CPU lists. A path that cannot be placed becomes "", and
 * StrangerOf gives no verdict on a task with no known directory. The functions keep no state
 * between calls.
 */
#include "enforce/strangers.h"

#include <algorithm>
#include <charconv>

#include "cpus/cpu_list.h"
#include "utils/owners.h"
#include "utils/sys_error.h"

namespace tarvi::enforce {
namespace {

// The next line of `rest`, which is left after it.
std::string_view nextLine(std::string_view& rest) {
  // Without a newline nl is npos and substr takes all of the text, so an unterminated last line is
  // still returned.
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// Whether the comma-separated controller list names `want`.
bool namesController(std::string_view list, std::string_view want) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == want) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// A cgroup path from the cgroup file under the hierarchy's root; "" when the path is not one
// (a task of another cgroup namespace shows a path that climbs out of it).
std::string under(const std::string& root, std::string_view path) {
  // An empty root means the layout has no such hierarchy, so the path cannot be placed.
  if (root.empty() || path.empty() || path[0] != '/' ||
      path.find("/..") != std::string_view::npos) {
    return "";
  }
  if (path == "/") return root;
  return root + std::string(path);
}

bool within(const std::string& dir, const std::string& top) {
  // The slash after the prefix is required, or /c/docker-c10 would count as lying below
  // /c/docker-c1.
  return dir == top || (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0 &&
                        dir[top.size()] == '/');
}

Result<cpuSet> readCpus(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return text.Err();
  Result<cpuSet> cpus = cpus::ParseCpuList(text.Value());
  if (!cpus.Ok()) return cpus.Err();
  // An empty cpuset file means "not configured here", not "no CPU".
  if (cpus.Value().Empty()) return Error("empty");
  return cpus;
}

}  // namespace

std::optional<StrangerPolicy> ParseStrangerPolicy(std::string_view text) {
  if (text == "report") return StrangerPolicy::Report;
  if (text == "move") return StrangerPolicy::Move;
  return std::nullopt;
}

std::vector<std::string> TaskCgroups::Dirs() const {
  std::vector<std::string> out;
  if (!unified.empty()) out.push_back(unified);
  if (!cpuset.empty()) out.push_back(cpuset);
  return out;
}

TaskCgroups ParseTaskCgroups(std::string_view text, const CgroupLayout& layout) {
  TaskCgroups out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    size_t c1 = line.find(':');
    // Only the first two colons split the line, so a path may hold more of them:
    // "3:cpuset,foo:/docker/c1" gives "3", "cpuset,foo" and "/docker/c1".
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view hierarchy = line.substr(0, c1);
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view path = line.substr(c2 + 1);
    if (hierarchy == "0" && controllers.empty()) {
      out.unified = under(layout.unified, path);
    } else if (namesController(controllers, "cpuset")) {
      out.cpuset = under(layout.cpuset, path);
    }
  }
  return out;
}

std::optional<std::string> StrangerOf(const std::vector<Holder>& holders,
                                      const std::vector<std::string>& containerDirs,
                                      const TaskCgroups& task, const cpuSet& mask) {
  const std::vector<std::string> taskDirs = task.Dirs();
  if (mask.Empty() || taskDirs.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Holder& h : holders) ids.push_back(h.id);
  std::vector<uint32_t> cpus = cpus::ListOf(mask);
  cpuSet covered;
  std::string named;
  for (const Holder& h : holders) {
    // A holder that shares no CPU with the mask has no say, even when it is kept by hand or has no
    // known cgroup.
    if (cpus::Intersect(h.cpus, mask).Empty()) continue;
    if (h.manual) return std::nullopt;
    covered = cpus::Union(covered, h.cpus);
    if (named.empty() && h.cpus.Has(cpus[0])) named = h.id;
    bool known = false;
    for (const std::string& dir : containerDirs) {
      // Ownership is settled among the IDs of all holders, not just this one.
      if (OwnerOf(dir, ids) != h.id) continue;
      known = true;
      for (const std::string& t : taskDirs) {
        if (within(t, dir)) return std::nullopt;
      }
    }
    if (!known) return std::nullopt;
  }
  // Part of its mask no record holds: not the kind of task this judges.
  if (!cpus::Without(mask, covered).Empty() || named.empty()) return std::nullopt;
  // With c1 holding CPU 1 and c2 holding CPU 2, a mask of 1-2 is covered and names c1; a mask of
  // 1,3 leaves CPU 3 over and names nobody.
  return named;
}

Result<cpuSet> CpusetOf(const Roots& roots, const CgroupLayout& layout, const TaskCgroups& task) {
  if (!task.cpuset.empty()) {
    for (const char* name : {"/cpuset.effective_cpus", "/cpuset.cpus"}) {
      if (Result<cpuSet> c = readCpus(task.cpuset + name); c.Ok()) return c;
    }
  }
  // Starting at or below the unified root is what makes the climb end there, since the loop stops
  // on path length alone.
  if (!task.unified.empty() && within(task.unified, layout.unified)) {
    // A cgroup without the cpuset controller has no file; its parent's CPUs are its own.
    for (std::string dir = task.unified;; dir = dir.substr(0, dir.find_last_of('/'))) {
      // Read before the length check, so the root's own file is tried too: /c/a/b, then /c/a, then
      // /c.
      if (Result<cpuSet> c = readCpus(dir + "/cpuset.cpus.effective"); c.Ok()) return c;
      if (dir.size() <= layout.unified.size()) break;
    }
  }
  const std::string online = roots.sys + "/devices/system/cpu/online";
  if (Result<cpuSet> c = readCpus(online); c.Ok()) return c;
  return Error::Format("cannot read the cpus of %s", online.c_str());
}

std::optional<pid_t> ParseTgid(std::string_view status) {
  while (!status.empty()) {
    std::string_view line = nextLine(status);
    if (line.substr(0, 5) != "Tgid:") continue;
    line.remove_prefix(5);
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    pid_t v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // The number must fill the rest of the line and be positive: "Tgid:\t200" gives 200, while
    // "200x", "0" or an empty value gives nothing.
    if (ec != std::errc() || end != line.data() + line.size() || v <= 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace tarvi::enforce
