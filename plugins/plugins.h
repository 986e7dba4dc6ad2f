#pragma once

#include <map>
#include <string>

#include "plugins/service.h"

namespace tarvi::plugins {

/// Supported plugins by name.
using MapAllPlugins = std::map<std::string, Service*>;

/// Fills the process-wide table of supported plugins ("cpuiso", "nodeinfo") and returns it.
MapAllPlugins& Init();

}  // namespace tarvi::plugins
