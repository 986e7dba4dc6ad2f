#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The kernel's per-task flags that decide whether a task's mask is ours to change.
namespace tarvi::cpus {

/// The kernel forbids changing this task's affinity from user space (PF_NO_SETAFFINITY).
inline constexpr uint64_t kNoSetAffinityFlag = 0x04000000;
/// A kernel thread (PF_KTHREAD), whose mask the kernel may reset.
inline constexpr uint64_t kKernelThreadFlag = 0x00200000;

/// The flags word (field 9) of a stat line, counting fields from the line's last ")" because
/// the command name may hold blanks and parentheses. Nothing when missing or not a number.
std::optional<uint64_t> parseTaskFlags(std::string_view line);

}  // namespace tarvi::cpus
