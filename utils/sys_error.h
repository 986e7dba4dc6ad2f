#pragma once

#include <string>

#include "utils/error.h"

// Texts of failed system calls in the form our logs and errors use throughout: the system's
// message starts with a lower-case letter, and a failure on a path reads "<op> <path>: <msg>".
namespace tarvi {

/// The system's message for an errno value, first letter in lower case.
std::string ErrnoText(int err);
/// "<op> <path>: <message>".
Error PathError(const char* op, const std::string& path, int err);
/// The whole content of a file; fails with "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

}  // namespace tarvi
