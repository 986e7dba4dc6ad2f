#include "plugins/plugins.h"

#include "plugins/cpuiso/cpuiso.h"
#include "plugins/nodeinfo/nodeinfo.h"
#include "utils/log.h"

namespace tarvi::plugins {

MapAllPlugins& Init(const cpuiso::ContainerSources& sources) {
  static MapAllPlugins table;
  table["cpuiso"] = &cpuiso::Cpuiso::GetInstance(sources);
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
