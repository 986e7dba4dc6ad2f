#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpus/cpu_set.h"
#include "utils/error.h"
#include "utils/roots.h"

// What the daemon keeps on disk about the masks it narrowed: since when each isolated CPU is
// held, every task it took CPUs from with the mask that task had before, and the tasks born
// while CPUs were held whose owners chose their masks. A daemon that starts again reads it to
// give back exactly; tarvictl reads it to count the tasks waiting for their own masks.
namespace tarvi::inspect {

/// One task the daemon narrowed, known by its id and start time together.
struct OwnMask {
  pid_t tid = 0;
  uint64_t start = 0;   // clock ticks after boot, as its stat line says
  cpus::cpuSet before;  // its mask before the daemon's first change
  cpus::cpuSet ours;    // the mask the daemon wrote last
  bool chosen = false;  // its mask was set since by someone else: it keeps that mask
  bool own = false;     // `before` is a mask its owner chose, not one it inherited
  bool operator==(const OwnMask&) const = default;
};

/// Since when one CPU is held.
struct HeldSince {
  uint64_t since = 0;    // clock ticks after boot
  bool settled = false;  // the removal finished: every task it narrowed is remembered
  bool operator==(const HeldSince&) const = default;
};

/// The whole memory.
struct OwnMasksState {
  std::map<uint32_t, HeldSince> cpus;  // the CPUs held, by number
  std::vector<OwnMask> tasks;          // in no particular order
  std::map<pid_t, uint64_t> chose;     // tasks not narrowed that chose their masks: tid -> start
  bool operator==(const OwnMasksState&) const = default;
};

/// The file's text, compact JSON: {"cpus":[[cpu,since,settled 0|1],..],"tasks":[{"before":
/// "0-3","ours":"0,2-3","chosen":0|1,"own":0|1,"ids":[tid,start,..]},..],"chose":[tid,start,..]},
/// tasks grouped by their masks, as most tasks share a few.
std::string EncodeOwnMasks(const OwnMasksState& s);
/// The memory in a file's text; "invalid mask memory: ..." for anything EncodeOwnMasks does not
/// write.
Result<OwnMasksState> ParseOwnMasks(const std::string& text);
/// The memory in OwnMasksFile(roots); nothing when there is no such file. Fails with the read's
/// or the parse's error, naming the file.
Result<std::optional<OwnMasksState>> ReadOwnMasks(const Roots& roots);
/// The same for the file at `path`.
Result<std::optional<OwnMasksState>> ReadOwnMasksFile(const std::string& path);

/// How many remembered tasks wait to get their own masks back when the CPUs `cpus` are given
/// back: not chosen, their mask before held one of `cpus`, and (where `current` knows the task)
/// their mask is still the daemon's. `current` maps a task id to its mask now.
uint64_t WaitingTasks(const OwnMasksState& s, const cpus::cpuSet& cpus,
                      const std::map<pid_t, cpus::cpuSet>& current);

}  // namespace tarvi::inspect
