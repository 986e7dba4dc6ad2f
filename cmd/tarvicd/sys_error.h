#pragma once

#include <string>

namespace tarvi::tarvicd {

/// The text of an errno value in lower case, as "no such file or directory".
std::string ErrnoText(int err);

}  // namespace tarvi::tarvicd
