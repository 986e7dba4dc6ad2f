/*
 * Decides which cgroup hierarchies are in use by asking roots.fsType about at most three fixed
 * paths.
 */
#include "utils/cgroup_layout.h"

#include <linux/magic.h>

namespace tarvi {
namespace {

bool isType(const Roots& roots, const std::string& path, uint64_t magic) {
  Result<uint64_t> type = roots.fsType(path);
  return type.Ok() && type.Value() == magic;
}

}  // namespace

CgroupLayout DetectCgroupLayout(const Roots& roots) {
  const std::string base = CgroupDir(roots);
  // This must come first: once the base is cgroup2, cpuset and unified below it are not
  // hierarchies of their own, whatever fsType says of them.
  if (isType(roots, base, CGROUP2_SUPER_MAGIC)) return {.unified = base};
  CgroupLayout layout;
  if (isType(roots, base + "/cpuset", CGROUP_SUPER_MAGIC)) layout.cpuset = base + "/cpuset";
  if (isType(roots, base + "/unified", CGROUP2_SUPER_MAGIC)) layout.unified = base + "/unified";
  return layout;
}

}  // namespace tarvi
