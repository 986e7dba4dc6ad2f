#include "cpus/workers.h"

#include <unistd.h>

#include <algorithm>

namespace tarvi::cpus {

int WalkWorkers() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  constexpr long kMaxWorkers = 8;
  return static_cast<int>(std::clamp(online, 1L, kMaxWorkers));
}

}  // namespace tarvi::cpus
