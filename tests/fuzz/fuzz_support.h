#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/log.h"

// What every fuzz target shares.
namespace tarvi::fuzz {

/// Records at every level are formatted, as in a debug run, and thrown away: the formatting is
/// code under test too, and writing to a terminal would only slow the run down.
inline void QuietDebugLog() {
  static const bool once = [] {
    log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    log::SetLevel(log::Level::Debug);
    return true;
  }();
  (void)once;
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace tarvi::fuzz
