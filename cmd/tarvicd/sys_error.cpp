/*
 * Lowers the first character of strerror's text and leaves any later capitals as they are.
 */
#include "cmd/tarvicd/sys_error.h"

#include <cctype>
#include <cstring>

namespace tarvi::tarvicd {

std::string ErrnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tarvi::tarvicd
