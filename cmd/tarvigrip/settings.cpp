/*
 * Turns a settings file into the hook's Policy in three steps: open and check the file, split its
 * text into option lines, then merge those with the command line. ReadSettings goes through
 * openChecked, which walks the directories by descriptor and hands back an open file, and ends in
 * ParseSettings. PolicyWithSettings then parses the lines into a flag set of its own and picks
 * each option's value from the command line or the file. AddPolicyFlags defines the options for
 * both sets, so they share defaults and checks.
 */
#include "cmd/tarvigrip/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utils/sys_error.h"

namespace tarvi::tarvigrip {
namespace {

// The order is that of PolicyOf's parameters, since PolicyWithSettings passes the values on by
// index. The names must match those in AddPolicyFlags.
constexpr const char* kPolicyFlags[] = {"cpus-outside-cpuset", "daemon-down", "dial-timeout"};

// The carriage return is here for files with CRLF line ends; the newline is not, as ParseSettings
// has already cut the text there.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result points into the caller's text and is valid only as long as that is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "--name value" is two arguments; "--name=value", and a value with blanks after "=", one.
std::vector<std::string> lineArgs(std::string_view line) {
  size_t blank = line.find_first_of(" \t");
  size_t eq = line.find('=');
  // Whichever comes first decides: in "--daemon-down=re fuse" the "=" at 13 precedes the blank at
  // 16, so the line stays whole.
  if (blank == std::string_view::npos || (eq != std::string_view::npos && eq < blank)) {
    return {std::string(line)};
  }
  // The rest of the line is one value, inner blanks included. It is not empty, because the line
  // was trimmed and so ends in a non-blank.
  return {std::string(line.substr(0, blank)), std::string(trim(line.substr(blank)))};
}

std::string ownerName(uid_t owner) {
  return owner == 0 ? std::string("root") : "uid " + std::to_string(owner);
}

// The fault of one settings line parsed into `fs`.
Error parseLine(flags::FlagSet& fs, const SettingsLine& line) {
  const std::string& first = line.args[0];
  // A bare word, "-" and "--" are caught before Parse, so that each gets this message with the
  // line's own text.
  if (first.size() < 2 || first[0] != '-' || first == "--") {
    return Error::Format("not an option: %s", first.c_str());
  }
  Error err = fs.Parse(line.args);
  // Help has no meaning in a file, so it is reported like an undefined option, with the dashes cut
  // to one: "--help" becomes "-help".
  if (err == flags::FlagSet::kErrHelp) {
    std::string name = first.substr(first.find_first_not_of('-'));
    return Error::Format("flag provided but not defined: -%s", name.c_str());
  }
  if (err) return err;
  if (!fs.Args().empty()) return Error::Format("not an option: %s", fs.Args()[0].c_str());
  return {};
}

}  // namespace

std::vector<SettingsLine> ParseSettings(std::string_view text) {
  std::vector<SettingsLine> out;
  // The count rises for skipped lines too, so an error names the line an editor shows.
  for (int number = 1; !text.empty(); number++) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline leaves an empty rest, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The line is already trimmed, so an indented "#" starts a comment too; one after an option
    // belongs to its value.
    if (line.empty() || line.front() == '#') continue;
    out.push_back(SettingsLine{.number = number, .args = lineArgs(line)});
  }
  return out;
}

void AddPolicyFlags(flags::FlagSet& fs) {
  fs.Checked({"cpus-outside-cpuset"}, "log", CheckOutsideCpusetValue);
  fs.Checked({"daemon-down"}, "start", CheckDaemonDownValue);
  fs.Checked({"dial-timeout"}, "60s", CheckDialTimeoutValue);
}

Error CheckSettingsOwner(const std::string& path, uid_t uid, mode_t mode, uid_t owner) {
  if (uid != owner) {
    return Error::Format("settings file %s is refused: it belongs to uid %u, not %s", path.c_str(),
                         static_cast<unsigned>(uid), ownerName(owner).c_str());
  }
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type bits from the message: 0100664 is shown as 0664.
    return Error::Format("settings file %s is refused: group or others may write it (mode %04o)",
                         path.c_str(), static_cast<unsigned>(mode & 07777));
  }
  return {};
}

Error CheckSettingsDir(const std::string& path, const std::string& dir, uid_t uid, mode_t mode,
                       uid_t owner) {
  // Root passes here whatever `owner` is, unlike in CheckSettingsOwner: "/" is normally root's
  // even when the file belongs to another user.
  if (uid != owner && uid != 0) {
    return Error::Format("settings file %s is refused: directory %s belongs to uid %u, not %s",
                         path.c_str(), dir.c_str(), static_cast<unsigned>(uid),
                         ownerName(owner).c_str());
  }
  if ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0) {
    return Error::Format(
        "settings file %s is refused: group or others may write directory %s (mode %04o)",
        path.c_str(), dir.c_str(), static_cast<unsigned>(mode & 07777));
  }
  return {};
}

namespace {

// Opens the settings file so that nobody but its owner (and root) chose what is read: every
// directory from "/" down is opened by descriptor, never through a symbolic link, and checked
// with CheckSettingsDir; the file itself is opened without following a link. Symbolic links
// among the directories are resolved first and their targets checked instead. Answers -1 with
// errno ENOENT for a file (or directory) that is not there.
Result<int> openChecked(const std::string& path, uid_t owner) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0: dir is empty and the whole path is
  // the name.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string name = path.substr(dir.size());
  if (dir.empty()) dir = "./";
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) {
    if (errno == ENOENT) return -1;
    return PathError("open", path, errno);
  }
  std::string walk = real;
  ::free(real);
  // O_PATH is enough for fstat and openat, and needs no read permission on the directory.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string at = "/";
  // Starts behind the leading slash. For "/etc/tarvic" the checks run on "/", "/etc" and
  // "/etc/tarvic"; the exit comes after the check, so the last directory is covered too.
  for (size_t start = 1;;) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return PathError("stat", at, e);
    }
    if (Error err = CheckSettingsDir(path, at, st.st_uid, st.st_mode, owner); err) {
      ::close(fd);
      return err;
    }
    if (start >= walk.size()) break;
    size_t slash = walk.find('/', start);
    std::string part = walk.substr(start, slash == std::string::npos ? slash : slash - start);
    start = slash == std::string::npos ? walk.size() : slash + 1;
    if (part.empty()) continue;
    // realpath left no links, so one met here was put in since; O_NOFOLLOW makes the open fail
    // instead of following it.
    int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) return PathError("open", path, e);
    fd = next;
    at += (at.size() > 1 ? "/" : "") + part;
  }
  // O_NONBLOCK keeps a FIFO put in the file's place from stalling the container's start.
  int file = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  int e = errno;
  ::close(fd);
  // ELOOP is how O_NOFOLLOW reports that the last part of the path is a link.
  if (file < 0 && e == ELOOP) {
    return Error::Format("settings file %s is refused: it is a symbolic link", path.c_str());
  }
  if (file < 0 && e == ENOENT) return -1;
  if (file < 0) return PathError("open", path, e);
  return file;
}

}  // namespace

// The checks run on the opened file, so that what is read is what was checked.
Result<std::vector<SettingsLine>> ReadSettings(const std::string& path, bool mayBeMissing,
                                               uid_t owner) {
  Result<int> opened = openChecked(path, owner);
  if (!opened.Ok()) return opened.Err();
  int fd = opened.Value();
  // A missing file arrives as the value -1, not as an error, so that this choice stays with the
  // caller.
  if (fd < 0) {
    if (mayBeMissing) return std::vector<SettingsLine>{};
    return PathError("open", path, ENOENT);
  }
  struct stat st;
  // Faults are gathered here instead of returned, so that the one close below serves every
  // outcome; a fault also keeps the read loop from starting.
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::Format("settings file %s is refused: not a regular file", path.c_str());
  } else {
    err = CheckSettingsOwner(path, st.st_uid, st.st_mode, owner);
  }
  std::string text;
  char buf[4096];
  while (!err) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = PathError("read", path, errno);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return ParseSettings(text);
}

Result<Policy> PolicyWithSettings(const std::string& path, const std::vector<SettingsLine>& lines,
                                  const flags::FlagSet& cmdline) {
  // Kept apart from `cmdline`, so that IsSet below still tells what the command line itself gave.
  flags::FlagSet fs;
  AddPolicyFlags(fs);
  // Every line is parsed, even for an option the command line overrides, so a bad line always
  // fails. A repeated option keeps its last value.
  for (const SettingsLine& line : lines) {
    if (Error err = parseLine(fs, line); err) {
      return err.Wrap(path + ":" + std::to_string(line.number));
    }
  }
  std::string values[3];
  for (size_t i = 0; i < 3; i++) {
    const char* name = kPolicyFlags[i];
    // Asks whether the option was given, not whether it differs from the default: "--daemon-down
    // start" on the command line beats "refuse" in the file.
    values[i] = cmdline.IsSet(name) ? cmdline.Get(name) : fs.Get(name);
  }
  return PolicyOf(values[0], values[1], values[2]);
}

}  // namespace tarvi::tarvigrip
