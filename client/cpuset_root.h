#pragma once

#include "cpus/cpuset_root.h"

// The client checks a request against the same CPUs the daemon hands out.
namespace tarvi::client {

using cpus::ReadAvailableCPUs;

}  // namespace tarvi::client
