#include "cmd/tarvicd/daemon.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/server_builder.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cmd/tarvicd/listener.h"
#include "cmd/tarvicd/notify.h"
#include "cmd/tarvicd/signals.h"
#include "cmd/tarvicd/stacks.h"
#include "cpus/affinity_ops.h"
#include "cpus/possible.h"
#include "irq/steering.h"
#include "kernel/bpf_noise.h"
#include "kernel/bpf_tasks.h"
#include "metrics/metrics.h"
#include "noise/tracker.h"
#include "plugins/plugins.h"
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

namespace {

// Whether the isolation plugin is among those requested (all are by default).
bool wantsCpuiso(const Options& o) {
  return o.plugins.empty() ||
         std::find(o.plugins.begin(), o.plugins.end(), "cpuiso") != o.plugins.end();
}

// The fault suite starts its daemons with TARVI_FAULT_SYNC_DELAY_MS to hold each create's store
// write back until its walk has surely ended; no other daemon has it set.
std::chrono::milliseconds faultSyncDelay() {
  const char* v = std::getenv("TARVI_FAULT_SYNC_DELAY_MS");
  unsigned ms = 0;
  if (v != nullptr) std::from_chars(v, v + std::char_traits<char>::length(v), ms);
  return std::chrono::milliseconds(ms);
}

// The fault suite starts a daemon with TARVI_FAULT_PAUSE_GIVE_BACK=<tid> to catch a give-back
// in the middle: a write that would add CPUs to that thread waits (up to a minute) before it is
// made, while the rest of the walk goes on; no other daemon has it set.
class pausingAffinity final : public cpus::AffinityOps {
 public:
  explicit pausingAffinity(pid_t tid) : tid(tid) {}
  int Get(pid_t t, cpus::cpuSet* out) override { return system.Get(t, out); }
  int Set(pid_t t, const cpus::cpuSet& mask) override {
    cpus::cpuSet current;
    if (t == tid && system.Get(t, &current) == 0 && !cpus::Without(mask, current).Empty()) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
    }
    return system.Set(t, mask);
  }

 private:
  const pid_t tid;
  cpus::SystemAffinityOps system;
};

cpus::AffinityOps* faultPauseGiveBack() {
  const char* v = std::getenv("TARVI_FAULT_PAUSE_GIVE_BACK");
  pid_t tid = 0;
  if (v == nullptr) return nullptr;
  std::from_chars(v, v + std::char_traits<char>::length(v), tid);
  if (tid <= 0) return nullptr;
  // Lives until the process exits, as the plugin does.
  return new pausingAffinity(tid);
}

// The end-to-end suite starts daemons with TARVI_KERNEL_PRETEND_MISSING (task_from_vpid,
// css_task_iter, cgroup_iter, task_iter, setaffinity_event, trampoline) to run as on a kernel
// without those pieces.
kernel::Pieces pretendMissing() {
  const char* v = std::getenv("TARVI_KERNEL_PRETEND_MISSING");
  if (v == nullptr) return {};
  Result<kernel::Pieces> p = kernel::ParsePieces(v);
  if (!p.Ok()) {
    log::Warnf("TARVI_KERNEL_PRETEND_MISSING ignored: %s", p.Err().Message().c_str());
    return {};
  }
  return p.Value();
}

// Where the kernel allows it, BPF programs list the passes' tasks and the container threads and
// report escapes, each feature as far as the kernel goes; otherwise the plugin walks /proc, as
// it always could. Nothing when the plugin is not loaded.
kernel::TaskSource* openKernel(const Options& o, metrics::Metrics* m) {
  if (!wantsCpuiso(o)) return nullptr;
  if (o.kernelEvents == "off") {
    log::Infof("kernel events are off (--kernel-events=off): isolation passes walk /proc");
    return nullptr;
  }
  const kernel::Pieces without = pretendMissing();
  if (!without.setaffinityEvent) {
    // Without tracefs every system call's exit would run the escape program.
    Result<bool> mounted = kernel::MountTracefs(Roots{});
    if (!mounted.Ok()) {
      log::Debugf("%s", mounted.Err().Message().c_str());
    } else if (mounted.Value()) {
      log::Infof("mounted tracefs on %s/kernel/tracing", Roots{}.sys.c_str());
    }
  }
  Result<kernel::OpenedKernel> k = kernel::OpenKernel(Roots{}, without);
  if (!k.Ok()) {
    log::Infof("kernel events unavailable, isolation passes walk /proc: %s",
               k.Err().Message().c_str());
    return nullptr;
  }
  const kernel::Features& f = k.Value().features;
  log::Infof("%s", kernel::StartLine(f).c_str());
  if (f.events != kernel::Events::Off) {
    log::Infof("%s", kernel::HookLine(f).c_str());
    if (f.hook != kernel::EventHook::Trampoline) {
      log::Infof("no BPF trampoline for the escape events: %s", f.trampolineWhy.c_str());
    }
  }
  if (m != nullptr) {
    m->KernelFeature("listing", true);
    m->KernelFeature("events", f.events != kernel::Events::Off);
    m->KernelFeature("container_listing", f.containers != kernel::ContainerListing::Off);
  }
  // Lives until the process exits, as the plugin does.
  return k.Value().tasks.release();
}

// Where the kernel allows it, BPF programs count what runs on the isolated CPUs; without them
// the noise figures are left out rather than shown as zeros. Nothing when the plugin is not
// loaded.
noise::Tracker* openNoise(const Options& o) {
  if (!wantsCpuiso(o)) return nullptr;
  if (o.kernelEvents == "off") {
    log::Infof("noise on isolated cpus is not counted (--kernel-events=off)");
    return nullptr;
  }
  Result<std::unique_ptr<kernel::NoiseSource>> src = kernel::OpenBpfNoiseSource(Roots{});
  if (!src.Ok()) {
    log::Infof("noise on isolated cpus is not counted: %s", src.Err().Message().c_str());
    return nullptr;
  }
  log::Infof("noise on isolated cpus counted by the kernel: sched_switch, irq_handler_entry and "
             "softirq_entry");
  // Both live until the process exits, as the plugin does.
  return new noise::Tracker(Roots{}, o.containerCgroups, *src.TakeValue().release());
}

// With --isolate-irqs the plugin steers interrupts off the CPUs it isolates, and at start gives
// back what an earlier run left steered. Nothing otherwise.
irq::Steering* openIrqSteering(const Options& o) {
  if (!wantsCpuiso(o) || !o.isolateIrqs) return nullptr;
  // Both live until the process exits, as the plugin does.
  auto* writer = new irq::SystemValueWriter();
  auto* steering = new irq::Steering(Roots{}, *writer);
  log::Infof("interrupts are steered off isolated cpus (--isolate-irqs), the values saved in %s",
             IrqStateFile(Roots{}).c_str());
  return steering;
}

// Serves the metrics when --metrics-listen asks; nothing otherwise.
Result<metrics::Metrics*> openMetrics(const Options& o) {
  if (o.metricsListen.empty()) return static_cast<metrics::Metrics*>(nullptr);
  // Lives until the process exits: the plugin, the RPC server and the endpoint all hold it.
  auto* m = new metrics::Metrics();
  if (Error err = m->Serve(o.metricsListen); err) return err;
  return m;
}

// Everything the plugins work with, in one place; each part is opened once, here.
struct wiring {
  plugins::Deps plugins;
  server::Deps server;
};

Result<wiring> wire(const Options& o) {
  Result<metrics::Metrics*> m = openMetrics(o);
  if (!m.Ok()) return m.Err();
  kernel::TaskSource* kernelTasks = openKernel(o, m.Value());
  irq::Steering* steering = openIrqSteering(o);
  noise::Tracker* noiseTracker = openNoise(o);
  observe::Observer* observer = m.Value();
  if (noiseTracker != nullptr) {
    if (m.Value() != nullptr) m.Value()->CountNoise(noiseTracker);
    // Lives until the process exits, as the plugin does.
    observer = m.Value() == nullptr
                   ? static_cast<observe::Observer*>(noiseTracker)
                   : new observe::ObserverList({m.Value(), noiseTracker});
  }
  wiring w;
  // The system's affinity calls and the process-wide store are the table's defaults.
  w.plugins.cpuiso = {
      .ops = faultPauseGiveBack(),
      .sources = {.runtimeRoots = o.runtimeRoots, .cgroupPatterns = o.containerCgroups},
      .kernel = kernelTasks,
      .irqSteering = steering,
      .observer = observer,
      .noise = noiseTracker,
      .syncDelay = faultSyncDelay(),
      .escapePriority = o.escapePriority,
      .reservedCpus = o.reservedCpus,
      .strangers =
          enforce::ParseStrangerPolicy(o.strangers).value_or(enforce::StrangerPolicy::Report),
  };
  if (metrics::Metrics* counter = m.Value(); counter != nullptr) {
    w.server.configure = [counter](grpc::ServerBuilder& b) {
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
      f.push_back(counter->NewInterceptorFactory());
      b.experimental().SetInterceptorCreators(std::move(f));
    };
  }
  w.server.table = [deps = w.plugins]() -> plugins::MapAllPlugins& { return plugins::Init(deps); };
  return w;
}

}  // namespace

Result<server::CallerPolicy> ResolveSocketGroup(const std::string& group) {
  server::CallerPolicy policy;
  if (group.empty()) return policy;
  unsigned long gid = 0;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), gid);
  std::vector<char> buf(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (ec == std::errc() && end == group.data() + group.size() && gid < static_cast<gid_t>(-1)) {
    policy.group = static_cast<gid_t>(gid);
    policy.groupName = group;
    // A GID names its group by name in messages where the system knows one.
    if (::getgrgid_r(*policy.group, &entry, buf.data(), buf.size(), &found) == 0 && found) {
      policy.groupName = std::string(found->gr_name) + " (" + group + ")";
    }
    return policy;
  }
  int rc = ::getgrnam_r(group.c_str(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return Error::Format("--socket-group %s: no such group", group.c_str());
  }
  policy.group = found->gr_gid;
  policy.groupName = group;
  return policy;
}

Result<std::unique_ptr<server::Server>> startServer(const Options& o, const std::string& proto,
                                                    const std::string& addr, server::Deps deps) {
  if (proto == "tcp") {
    log::Warnf(
        "listening on tcp://%s without authentication: whoever can reach it may isolate "
        "CPUs and change every task's affinity",
        addr.c_str());
  }
  Result<std::vector<server::Listener>> ls = NewListeners(proto, addr, deps.callers.group);
  if (!ls.Ok()) return ls.Err();
  if (ls.Value().size() != 1) return Error("size of listeners should be 1");
  auto srv = server::Server::New(o.plugins, DumpContext(o), ls.Value()[0], std::move(deps));
  if (!srv.Ok()) return srv.Err();
  return srv.TakeValue();
}

Error startDaemon(const Options& o, SignalRouter& signals) {
  log::Infof("starting daemon process...");
  // The kernel refuses every affinity call made with masks narrower than its CPU ids: running
  // on would isolate nothing while it looked as if it did.
  if (Error err = cpus::CheckCpuLimit(Roots{}, "tarvicd"); err) return err;
  signals.Start();

  size_t sep = o.listen.find("://");
  if (sep == std::string::npos) {
    return Error::Format("wrong listen addr format %s, expect proto://address", o.listen.c_str());
  }
  std::string proto = o.listen.substr(0, sep), addr = o.listen.substr(sep + 3);

  Result<server::CallerPolicy> callers = ResolveSocketGroup(o.socketGroup);
  if (!callers.Ok()) return callers.Err();
  if (Error err = MkdirAll(RunDir(Roots{}) + "/", 0750); err) return err;
  // The group's members reach the default socket through the run directory.
  if (callers.Value().group && ::chown(RunDir(Roots{}).c_str(), -1, *callers.Value().group) != 0) {
    return Error("chown " + RunDir(Roots{}) + ": " + ErrnoText(errno));
  }

  Result<wiring> w = wire(o);
  if (!w.Ok()) return w.Err();
  server::Deps deps = std::move(w.TakeValue().server);
  deps.callers = callers.Value();
  auto srv = startServer(o, proto, addr, std::move(deps));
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
