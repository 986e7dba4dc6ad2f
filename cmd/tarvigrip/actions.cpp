#include "cmd/tarvigrip/actions.h"

#include "cmd/tarvigrip/request.h"
#include "oci/request.h"
#include "utils/log.h"

namespace tarvi::tarvigrip {
namespace {

const std::vector<HookAction>& postStopActions() {
  static const std::vector<HookAction> actions = {DestroyIsolationEnv};
  return actions;
}

// The configuration's cpuset texts; a configuration without one reads as empty texts.
oci::LinuxCPU cpusetTexts(const oci::Spec& spec) {
  if (spec.linuxConfig && spec.linuxConfig->resources && spec.linuxConfig->resources->cpu) {
    return *spec.linuxConfig->resources->cpu;
  }
  return {};
}

// The request, resolved and held to the policy; nothing logged.
Result<ContainerInfo> resolveInfo(const hookData& data, const Roots& roots,
                                  const Policy& policy = {}) {
  Result<std::string> cpus = ResolveRequest(oci::IsolationRequest(data.spec), data.spec, roots);
  if (!cpus.Ok()) return cpus.Err();
  if (policy.refuseOutsideCpuset && !cpus.Value().empty()) {
    if (Error err = CheckWithinCpuset(cpus.Value(), data.spec); err) return err;
  }
  return ContainerInfo{.ContainerID = data.state.id, .CPUSets = cpus.Value()};
}

// Logs when the CPUs asked for differ from the cpuset CPU text, and the cpuset mems.
void reportCpuset(const ContainerInfo& info, const oci::Spec& spec) {
  oci::LinuxCPU cpuset = cpusetTexts(spec);
  if (info.CPUSets != cpuset.cpus) {
    log::Errorf(
        "container %s cpuset-cpus and ISOLATION_CORES are not same, please check at PaaS level",
        info.ContainerID.c_str());
  }
  if (!cpuset.mems.empty()) {
    log::Infof("container:%s ISOLATION_CORES:%s cpuset.mems:%s", info.ContainerID.c_str(),
               info.CPUSets.c_str(), cpuset.mems.c_str());
  }
}

// The daemon's client for a container that asks, null for any other: only a request waits for
// the daemon.
Result<client::Client*> dialIfAsked(const ContainerInfo& info, const Dial& dial) {
  if (info.CPUSets.empty()) return static_cast<client::Client*>(nullptr);
  return dial();
}

}  // namespace

// The client is never closed: the process ends right after its one call, and the RPC
// framework's teardown would cost more than the rest of the run.
Result<client::Client*> DialDaemon() { return DialDaemonWithin(client::kDialLimit)(); }

Dial DialDaemonWithin(std::chrono::milliseconds limit) {
  return [limit]() -> Result<client::Client*> {
    Result<std::unique_ptr<client::Client>> c = client::Dial(SocketPath(Roots{}), limit);
    if (!c.Ok()) return c.Err();
    return c.TakeValue().release();
  };
}

Result<ContainerInfo> prepareContainerInfo(const hookData& data, const Roots& roots) {
  Result<ContainerInfo> info = resolveInfo(data, roots);
  if (info.Ok()) reportCpuset(info.Value(), data.spec);
  return info;
}

Error prestartHook(const hookData& data, const Roots& roots, const Dial& dial,
                   const Policy& policy) {
  auto entry = log::WithFields({{"ID", data.state.id}});
  Result<ContainerInfo> info = resolveInfo(data, roots, policy);
  if (!info.Ok()) {
    entry.Errorf("Isolation Failed with err:%s", info.Err().Message().c_str());
    exitNow(1);
  }
  Result<client::Client*> c = dialIfAsked(info.Value(), dial);
  if (!c.Ok() && policy.refuseDaemonDown) {
    // The engine reports the failed start and the orchestrator retries, rather than the
    // container running on shared CPUs with nobody told.
    entry.Errorf("Isolation Failed with err:%s; the container is not started (--daemon-down "
                 "refuse)",
                 c.Err().Message().c_str());
    exitNow(1);
  }
  if (!c.Ok()) return c.Err();
  reportCpuset(info.Value(), data.spec);
  entry.Infof("get container info done");
  if (c.Value()) {
    if (Error err =
            c.Value()->CreateCPUIsolation({}, info.Value().ContainerID, info.Value().CPUSets);
        err) {
      entry.Errorf("Isolation Failed with err:%s", err.Message().c_str());
      exitNow(1);
    }
  }
  entry.Infof("Isolation done");
  return {};
}

Error postStopHook(const hookData& data, const Roots& roots, const Dial& dial,
                   const Policy& policy) {
  auto entry = log::WithFields({{"ID", data.state.id}});
  // A refused request never reached the daemon: there is nothing to give back.
  Result<ContainerInfo> info = resolveInfo(data, roots, policy);
  if (!info.Ok()) {
    entry.Infof("get container info done");
    return {};
  }
  Result<client::Client*> c = dialIfAsked(info.Value(), dial);
  if (!c.Ok()) return c.Err();
  reportCpuset(info.Value(), data.spec);
  entry.Infof("get container info done");
  if (!c.Value()) return {};
  for (const auto& action : postStopActions()) {
    if (Error err = action(info.Value(), *c.Value()); err) {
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
