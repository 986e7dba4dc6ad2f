/*
 * Derives the number of possible CPU ids from the kernel's list and turns a count above kMaxCpus
 * into an error naming the program. CheckCpuLimit reports only that case; a failed read or parse
 * passes.
 */
#include "cpus/possible.h"

#include <string>

#include "cpus/cpu_list.h"
#include "cpus/cpu_set.h"
#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::cpus {

Result<uint32_t> PossibleCpuIds(const Roots& roots) {
  Result<std::string> text = ReadFile(roots.sys + "/devices/system/cpu/possible");
  if (!text.Ok()) return text.Err();
  const std::string list = TrimSpace(text.Value());
  // Read as numbers, not as a mask: the point is to learn whether they fit one.
  int64_t highest = -1;
  bool ok = ScanList(list, [&](int64_t lower, int64_t upper) {
    // Staying below UINT32_MAX keeps the highest CPU plus one within uint32_t.
    if (lower < 0 || upper >= int64_t{UINT32_MAX}) return false;
    if (upper > highest) highest = upper;
    return true;
  });
  if (!ok || highest < 0) return Error("invalid cpu list: " + list);
  // Ids start at 0 and gaps count, so "0-3,8" gives 9.
  return static_cast<uint32_t>(highest + 1);
}

Error CheckCpuLimit(const Roots& roots, std::string_view program) {
  Result<uint32_t> ids = PossibleCpuIds(roots);
  if (!ids.Ok() || ids.Value() <= kMaxCpus) return {};
  return Error::Format("the kernel has %u possible cpus; %.*s handles at most %u", ids.Value(),
                       static_cast<int>(program.size()), program.data(), kMaxCpus);
}

}  // namespace tarvi::cpus
