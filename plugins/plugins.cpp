/*
 * Builds the plugin table over singletons: withDefaults first fills in the isolation plugin's null
 * dependencies, then Init stores a pointer to each plugin under its name and logs the result.
 */
#include "plugins/plugins.h"

#include "plugins/cpuiso/cpuiso.h"
#include "plugins/nodeinfo/nodeinfo.h"
#include "store/storage.h"
#include "utils/log.h"

namespace tarvi::plugins {
namespace {

cpuiso::Deps withDefaults(cpuiso::Deps d) {
  if (d.ops == nullptr) {
    // Lives until the process exits, as the plugin does.
    static cpus::SystemAffinityOps system;
    d.ops = &system;
  }
  if (d.storage == nullptr) d.storage = &store::Storage::GetInstance();
  return d;
}

}  // namespace

MapAllPlugins& Init(const Deps& deps) {
  // Static, so the returned reference stays valid after the call; a repeated call assigns the same
  // two keys again and adds nothing.
  static MapAllPlugins table;
  table["cpuiso"] = &cpuiso::Cpuiso::GetInstance(withDefaults(deps.cpuiso));
  table["nodeinfo"] = &nodeinfo::Nodeinfo::GetInstance();
  std::string dump;
  for (auto& [name, svc] : table) {
    dump += (dump.empty() ? "" : " ") + name + ":" + svc->Name();
  }
  log::Infof("prepare all supported plugins done.len: %zu,items:map[%s]", table.size(),
             dump.c_str());
  return table;
}

}  // namespace tarvi::plugins
