/*
 * Words errno values for log lines; PathError puts the operation and path before ErrnoText's
 * result.
 */
#include "plugins/cpuiso/sys_error.h"

#include <cctype>
#include <cstring>

namespace tarvi::plugins::cpuiso {

std::string ErrnoText(int err) {
  char buf[256];
  // This strerror_r returns the message pointer, which need not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

}  // namespace tarvi::plugins::cpuiso
