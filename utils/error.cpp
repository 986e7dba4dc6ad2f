/*
 * Fills printf-style formats into strings of varying length, with both variadic functions handing
 * their argument list to VSprintf.
 */
#include "utils/error.h"

#include <cstdio>

namespace tarvi {

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf consumes the list it gets, so it works on a copy and ap stays fresh for
  // the second pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 255 characters still fit, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(n, '\0');
  std::vsnprintf(out.data(), n + 1, fmt, ap);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

}  // namespace tarvi
