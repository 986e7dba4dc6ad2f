#pragma once

#include <string>

#include "utils/error.h"

// Texts of failed system calls, worded the way the daemon has always logged them: the system's
// message starts with a lower-case letter, and a failure on a path reads "<op> <path>: <msg>".
namespace tarvi::plugins::cpuiso {

/// The system's message for an errno value, first letter in lower case.
std::string ErrnoText(int err);
/// "<op> <path>: <message>".
Error PathError(const char* op, const std::string& path, int err);

}  // namespace tarvi::plugins::cpuiso
