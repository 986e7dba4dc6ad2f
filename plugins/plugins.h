#pragma once

#include <map>
#include <string>

#include "plugins/cpuiso/deps.h"
#include "plugins/service.h"

namespace tarvi::plugins {

/// Supported plugins by name.
using MapAllPlugins = std::map<std::string, Service*>;

/// What the plugins work with; the daemon fills it once, before the table is built.
struct Deps {
  /// The isolation plugin's; a null `ops` means the system's affinity calls and a null
  /// `storage` the process-wide store.
  cpuiso::Deps cpuiso;
};

/// Fills the process-wide table of supported plugins ("cpuiso", "nodeinfo") and returns it; the
/// first call builds the plugins from `deps`.
MapAllPlugins& Init(const Deps& deps = {});

}  // namespace tarvi::plugins
