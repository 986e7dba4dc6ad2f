/*
 * Returns the flags ParseTaskStat finds, or nothing when the line does not parse.
 */
#include "cpus/task_flags.h"

#include "utils/task_dir.h"

namespace tarvi::cpus {

std::optional<uint64_t> parseTaskFlags(std::string_view line) {
  std::optional<TaskStat> st = ParseTaskStat(line);
  if (!st) return std::nullopt;
  return st->flags;
}

}  // namespace tarvi::cpus
