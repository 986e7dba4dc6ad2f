#include "cpus/cpuset_root.h"

#include "utils/cgroup_layout.h"
#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::cpus {
namespace {

// The CPU list of `cpusPath`, trimmed; "" unless the memory nodes beside it can be read too.
std::string readCpusAndMems(const std::string& cpusPath, const std::string& memsPath) {
  Result<std::string> cpus = ReadFile(cpusPath);
  Result<std::string> mems = ReadFile(memsPath);
  if (!cpus.Ok() || !mems.Ok()) return "";
  return TrimSpace(cpus.Value());
}

}  // namespace

std::string ReadAvailableCPUs(const Roots& roots) {
  const CgroupLayout layout = DetectCgroupLayout(roots);
  if (!layout.cpuset.empty()) {
    return readCpusAndMems(layout.cpuset + "/cpuset.cpus", layout.cpuset + "/cpuset.mems");
  }
  if (layout.unified.empty()) return "";
  // The unified hierarchy's root lists the CPUs while its cpuset controller is enabled; with
  // the controller off (or bound to version 1) every online CPU is there to be had.
  std::string cpus = readCpusAndMems(layout.unified + "/cpuset.cpus.effective",
                                     layout.unified + "/cpuset.mems.effective");
  if (!cpus.empty()) return cpus;
  return readCpusAndMems(roots.sys + "/devices/system/cpu/online",
                         roots.sys + "/devices/system/node/online");
}

}  // namespace tarvi::cpus
