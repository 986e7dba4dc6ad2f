#include "cmd/tarvigrip/actions.h"

#include "utils/log.h"
#include "utils/roots.h"

namespace tarvi::tarvigrip {
namespace {

const char kIsolationCores[] = "ISOLATION_CORES";

const std::vector<HookAction>& postStopActions() {
  static const std::vector<HookAction> actions = {DestroyIsolationEnv};
  return actions;
}

// The client is never closed: the process ends right after its one call, and the RPC
// framework's teardown would cost more than the rest of the run.
Result<client::Client*> connectDaemon() {
  Result<std::unique_ptr<client::Client>> c = client::New(SocketPath(Roots{}));
  if (!c.Ok()) return c.Err();
  return c.TakeValue().release();
}

}  // namespace

ContainerInfo prepareContainerInfo(const hookData& data) {
  ContainerInfo info{.ContainerID = data.state.id};
  if (data.spec.process) {
    for (const auto& entry : data.spec.process->env) {
      // Exactly one "=": an entry such as ISOLATION_CORES=1=2 is no request.
      size_t eq = entry.find('=');
      if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) continue;
      if (entry.compare(0, eq, kIsolationCores) == 0) {
        info.CPUSets = entry.substr(eq + 1);
      }
    }
  }
  // A configuration without a cpuset reads as empty texts.
  std::string cpus, mems;
  if (data.spec.linuxConfig && data.spec.linuxConfig->resources &&
      data.spec.linuxConfig->resources->cpu) {
    cpus = data.spec.linuxConfig->resources->cpu->cpus;
    mems = data.spec.linuxConfig->resources->cpu->mems;
  }
  if (info.CPUSets != cpus) {
    log::Errorf(
        "container %s cpuset-cpus and ISOLATION_CORES are not same, please check at PaaS level",
        info.ContainerID.c_str());
  }
  if (!mems.empty()) {
    log::Infof("container:%s ISOLATION_CORES:%s cpuset.mems:%s", info.ContainerID.c_str(),
               info.CPUSets.c_str(), mems.c_str());
  }
  return info;
}

Error prestartHook(const hookData& data) {
  auto c = connectDaemon();
  if (!c.Ok()) return c.Err();
  ContainerInfo info = prepareContainerInfo(data);
  auto entry = log::WithFields({{"ID", info.ContainerID}});
  entry.Infof("get container info done");
  if (!info.CPUSets.empty()) {
    if (Error err = c.Value()->CreateCPUIsolation({}, info.ContainerID, info.CPUSets); err) {
      entry.Errorf("Isolation Failed with err:%s", err.Message().c_str());
      exitNow(1);
    }
  }
  entry.Infof("Isolation done");
  return {};
}

Error postStopHook(const hookData& data) {
  auto c = connectDaemon();
  if (!c.Ok()) return c.Err();
  ContainerInfo info = prepareContainerInfo(data);
  auto entry = log::WithFields({{"ID", info.ContainerID}});
  entry.Infof("get container info done");
  for (const auto& action : postStopActions()) {
    if (Error err = action(info, *c.Value()); err) {
      entry.Errorf("Failed with err: %s", err.Message().c_str());
      return err;
    }
  }
  return {};
}

Error DestroyIsolationEnv(const ContainerInfo& info, client::Client& c) {
  if (info.CPUSets.empty()) return {};
  return c.DestroyCPUIsolation({}, info.ContainerID);
}

}  // namespace tarvi::tarvigrip
