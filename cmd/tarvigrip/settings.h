#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarvigrip/policy.h"
#include "utils/error.h"
#include "utils/flagset.h"

// The node owner's settings file: the hook's policy options, one a line, read at every run by
// the hook itself, so that every engine that runs the hook (through tarvic-runtime, a hooks
// file or a hand-written configuration) follows the one file. The command line wins over it.
namespace tarvi::tarvigrip {

/// Where the hook reads its settings unless --settings names another file.
inline constexpr const char* kSettingsFile = "/etc/tarvic/tarvigrip.args";

/// One option of a settings file: its line number and its arguments ("--name=value" as one,
/// "--name value" as two).
struct SettingsLine {
  int number = 0;
  std::vector<std::string> args;
};

/// The options of a settings file's text, one a line, blanks around it dropped; empty lines and
/// lines starting with "#" are skipped.
std::vector<SettingsLine> ParseSettings(std::string_view text);

/// Defines on `fs` the options a settings file may hold: --cpus-outside-cpuset, --daemon-down
/// and --dial-timeout, with their defaults and checks.
void AddPolicyFlags(flags::FlagSet& fs);

/// Refuses a settings file (its owner `uid`, its `mode`) that is not owned by `owner` or that
/// group or others may write: whoever may write it sets the policy of every container.
Error CheckSettingsOwner(const std::string& path, uid_t uid, mode_t mode, uid_t owner);

/// Refuses a directory on the settings file's path (its owner `uid`, its `mode`) that anyone but
/// root and `owner` could change: owned by another user, or writable by group or others without
/// the sticky bit (which keeps others from replacing what they do not own).
Error CheckSettingsDir(const std::string& path, const std::string& dir, uid_t uid, mode_t mode,
                       uid_t owner);

/// The options of the settings file at `path`, checked by CheckSettingsOwner with `owner` (root
/// outside tests), every directory from "/" down checked by CheckSettingsDir. The file is
/// opened without following a symbolic link ("settings file <path> is refused: it is a
/// symbolic link"). A missing file has none when `mayBeMissing`; fails when the file cannot be
/// read or is not a regular file.
Result<std::vector<SettingsLine>> ReadSettings(const std::string& path, bool mayBeMissing,
                                               uid_t owner = 0);

/// The policy of the settings `lines` (read from `path`), each option the command line `cmdline`
/// set taking the command line's value. Fails with "<path>:<line>: <fault>" when a line is not
/// one of AddPolicyFlags's options or its value is not valid.
Result<Policy> PolicyWithSettings(const std::string& path, const std::vector<SettingsLine>& lines,
                                  const flags::FlagSet& cmdline);

}  // namespace tarvi::tarvigrip
