#include "cmd/tarvicd/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/server_builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cmd/tarvicd/listener.h"
#include "cmd/tarvicd/notify.h"
#include "cmd/tarvicd/signals.h"
#include "cmd/tarvicd/stacks.h"
#include "irq/steering.h"
#include "kernel/bpf_tasks.h"
#include "metrics/metrics.h"
#include "plugins/cpuiso/cpuiso.h"
#include "utils/sys_error.h"
#include "utils/log.h"
#include "utils/roots.h"

namespace tarvi::tarvicd {

void setupLog(const Options& o) {
  log::SetNanoTimestamps(true);
  if (o.logLevel.empty()) return;
  if (auto level = log::ParseLevel(o.logLevel)) {
    log::SetLevel(*level);
    return;
  }
  fprintf(stderr, "Unable to parse logging level: %s\n, and being defaulted to info",
          o.logLevel.c_str());
  fflush(stderr);
  log::SetLevel(log::Level::Info);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": " + ErrnoText(ENOTDIR));
  }
  // The parent is the path up to the last element, trailing slashes aside.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  if (j > 1) {
    if (Error err = MkdirAll(path.substr(0, j - 1), mode); err) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": " + ErrnoText(e));
  }
  return {};
}

// Where the plugin finds container runtimes and cgroups, from the options.
plugins::cpuiso::ContainerSources containerSources(const Options& o) {
  return {.runtimeRoots = o.runtimeRoots, .cgroupPatterns = o.containerCgroups};
}

Result<std::unique_ptr<server::Server>> startServer(const Options& o, const std::string& proto,
                                                    const std::string& addr, server::Deps deps) {
  Result<std::vector<server::Listener>> ls = NewListeners(proto, addr);
  if (!ls.Ok()) return ls.Err();
  if (ls.Value().size() != 1) return Error("size of listeners should be 1");
  deps.table = [sources = containerSources(o)]() -> plugins::MapAllPlugins& {
    return plugins::Init(sources);
  };
  auto srv = server::Server::New(o.plugins, DumpContext(o), ls.Value()[0], std::move(deps));
  if (!srv.Ok()) return srv.Err();
  return srv.TakeValue();
}

// Where the kernel allows it, BPF programs list the passes' tasks and report escapes; otherwise
// the plugin walks /proc, as it always could. Decided once, before the plugin restores.
void startKernel(const Options& o) {
  bool cpuiso = o.plugins.empty() ||
                std::find(o.plugins.begin(), o.plugins.end(), "cpuiso") != o.plugins.end();
  if (!cpuiso) return;
  if (o.kernelEvents == "off") {
    log::Infof("kernel events are off (--kernel-events=off): isolation passes walk /proc");
    return;
  }
  Result<std::unique_ptr<kernel::TaskSource>> src = kernel::OpenBpfTaskSource();
  if (!src.Ok()) {
    log::Infof("kernel events unavailable, isolation passes walk /proc: %s",
               src.Err().Message().c_str());
    return;
  }
  log::Infof("kernel events on: BPF iterators list the isolation passes, sched_setaffinity "
             "events report escapes");
  // Lives until the process exits, as the plugin does.
  plugins::cpuiso::Cpuiso::GetInstance(containerSources(o)).UseKernel(*src.TakeValue().release());
}

// With --isolate-irqs the plugin steers interrupts off the CPUs it isolates; decided once,
// before the plugin restores, so that it gives back what an earlier run left steered.
void startIrqSteering(const Options& o) {
  bool cpuiso = o.plugins.empty() ||
                std::find(o.plugins.begin(), o.plugins.end(), "cpuiso") != o.plugins.end();
  if (!cpuiso || !o.isolateIrqs) return;
  // Both live until the process exits, as the plugin does.
  static auto* writer = new irq::SystemValueWriter();
  static auto* steering = new irq::Steering(Roots{}, *writer);
  plugins::cpuiso::Cpuiso::GetInstance(containerSources(o)).UseIrqSteering(*steering);
  log::Infof("interrupts are steered off isolated cpus (--isolate-irqs), the values saved in %s",
             IrqStateFile(Roots{}).c_str());
}

Result<server::Deps> startMetrics(const Options& o) {
  if (o.metricsListen.empty()) return server::Deps{};
  using plugins::cpuiso::Cpuiso;
  // The plugin is built here first, so it must get its container sources here too.
  Cpuiso& plugin = Cpuiso::GetInstance(containerSources(o));
  // Lives until the process exits: the plugin, the RPC server and the endpoint all hold it.
  static auto* m = new metrics::Metrics([] {
    Cpuiso::TableSizes t = Cpuiso::GetInstance().Sizes();
    return metrics::TableSizes{.records = t.records, .cpus = t.cpus};
  });
  if (Error err = m->Serve(o.metricsListen); err) return err;
  // Before the plugin's Init, so that a failed restore is counted.
  plugin.SetObserver(*m);
  server::Deps deps;
  deps.configure = [](grpc::ServerBuilder& b) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
    f.push_back(m->NewInterceptorFactory());
    b.experimental().SetInterceptorCreators(std::move(f));
  };
  return deps;
}

Error startDaemon(const Options& o, SignalRouter& signals) {
  log::Infof("starting daemon process...");
  signals.Start();

  size_t sep = o.listen.find("://");
  if (sep == std::string::npos) {
    return Error::Format("wrong listen addr format %s, expect proto://address", o.listen.c_str());
  }
  std::string proto = o.listen.substr(0, sep), addr = o.listen.substr(sep + 3);

  if (Error err = MkdirAll(RunDir(Roots{}) + "/", 0750); err) return err;

  startKernel(o);
  startIrqSteering(o);
  Result<server::Deps> deps = startMetrics(o);
  if (!deps.Ok()) return deps.Err();
  auto srv = startServer(o, proto, addr, deps.TakeValue());
  if (!srv.Ok()) return srv.Err();

  InitStackCapture();
  signals.SetupDumpStackTrap(dumpStacks);
  NotifyReadyInBackground();
  log::Infof("daemon process started: Success!");

  int sig = signals.WaitStop();
  log::Infof("stopping tarvicd after receiving %s", SignalDescription(sig));
  srv.Value()->Stop();
  // Other threads (RPC, dump task) may still run; skip static destructors they could race with.
  _exit(0);
}

}  // namespace tarvi::tarvicd
