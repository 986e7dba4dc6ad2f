#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The running containers that asked for CPUs and hold no record: a hook that could not reach
// the daemon let them start unisolated, and nothing else would ever show them.
namespace tarvi::plugins::cpuiso {

/// A running container whose configuration asks for CPUs, and the request as written.
struct Unisolated {
  std::string id;
  std::string asked;
  bool operator==(const Unisolated&) const = default;
};

/// The bundle directory a runtime's state text names: runc's state.json (the "config.labels"
/// entry "bundle=<dir>") or crun's status (its "bundle"); "" when it names none.
std::string BundleFromState(const std::string& text);

/// What earlier audits read of each container, by its state directory: a running container's
/// configuration does not change, so it is read again only when the directory is not the one
/// read (its inode or change time differ: made anew, or its state rewritten).
struct AuditCache {
  struct Seen {
    ino_t inode;
    int64_t changedNs;
    std::string asked;  // "" for a container that asks for nothing
  };
  std::map<std::string, Seen> byDir;
};

/// The file name of the runtime wrapper that adds the isolation hook.
inline constexpr std::string_view kWrapperProgram = "tarvic-runtime";

/// The containers with a state directory under one of `runtimeRoots` (an ID found twice counts
/// once) whose configuration asks for CPUs (oci::IsolationRequest), that carry the hook (their
/// configuration runs it, oci::RunsIsolationHook, or their runtime is kWrapperProgram, as the
/// bundle's "options.json" names it in "binary_name") and whose record `held` denies, sorted by
/// ID. A container whose state or configuration cannot be read is left out:
/// it may be starting or going. With a `cache`, configurations read before are not read again,
/// and containers no longer found are forgotten.
std::vector<Unisolated> FindUnisolated(const std::vector<std::string>& runtimeRoots,
                                       const std::function<bool(const std::string&)>& held,
                                       AuditCache* cache = nullptr);

}  // namespace tarvi::plugins::cpuiso
