#pragma once

#include <string>

#include "utils/error.h"

// Texts of failed system calls in the form our logs and errors use throughout: the system's
// message starts with a lower-case letter, and a failure on a path reads "<op> <path>: <msg>".
// Also the whole-file read and the crash-safe whole-file write that report in that form.
namespace tarvi {

/// The system's message for an errno value, first letter in lower case.
std::string ErrnoText(int err);
/// "<op> <path>: <message>".
Error PathError(const char* op, const std::string& path, int err);
/// The whole content of a file; fails with "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);
/// Replaces a file's content atomically (written to "<path>.tmp", flushed, renamed over it), so
/// a crash leaves the old or the new content, never a torn one. A new file gets mode 0640 less
/// the umask; an existing one keeps its mode and owner. Fails with "<op> <path>: ...".
Error ReplaceFile(const std::string& path, const std::string& data);

}  // namespace tarvi
