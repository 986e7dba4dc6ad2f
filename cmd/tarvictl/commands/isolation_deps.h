#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "client/client.h"
#include "cpus/affinity_ops.h"
#include "utils/roots.h"

namespace tarvi::tarvictl::commands {

/// What the isolation commands take from the host; tests point them at fixture trees and fakes.
struct IsolationDeps {
  Roots roots;  // proc for check; proc and sys for the cpuset lookup of create
  // Task masks for check; null means the real affinity calls, read-only.
  cpus::AffinityOps* affinity = nullptr;
  std::chrono::milliseconds dialLimit = client::kDialLimit;
  int workers = 0;  // threads check reads /proc with; 0: one per online CPU, at most 8
  // Waits between two frames of status --watch; false ends the watch.
  std::function<bool(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  bool clearScreen = false;  // status --watch clears the terminal before each frame
};

}  // namespace tarvi::tarvictl::commands
