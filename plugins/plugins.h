#pragma once

#include <map>
#include <string>

#include "plugins/cpuiso/container_sources.h"
#include "plugins/service.h"

namespace tarvi::plugins {

/// Supported plugins by name.
using MapAllPlugins = std::map<std::string, Service*>;

/// Fills the process-wide table of supported plugins ("cpuiso", "nodeinfo") and returns it; the
/// first call builds cpuiso with `sources`.
MapAllPlugins& Init(const cpuiso::ContainerSources& sources = {});

}  // namespace tarvi::plugins
