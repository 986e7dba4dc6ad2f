/*
 * Keeps the daemon's Prometheus series and hands them out over HTTP or as text. Figures come in
 * three ways: the daemon calls the Metrics methods as things happen, a gRPC interceptor counts
 * each call as its status is sent, and the noise counters are pulled from the tracker at scrape
 * time. Table sizes sit in atomics, noise has its own collectable, and everything else lives in
 * one registry. Both outlets read these same three sources, and the shared state behind Metrics
 * owns them all.
 */
#include "metrics/metrics.h"

#include <grpcpp/support/interceptor.h>
#include <grpcpp/support/server_interceptor.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "api/status.h"
#include "noise/tracker.h"
#include "utils/log.h"
#include "utils/noise_kinds.h"

namespace tarvi::metrics {
namespace {

using observe::WalkKind;

// The constructor makes the series for exactly these kinds, and WalkDone looks them up with at(),
// which throws for a kind that is not here. A new kind of walk needs an entry here and a label
// below.
constexpr WalkKind kKinds[] = {WalkKind::Create, WalkKind::GiveBack, WalkKind::Sweep,
                               WalkKind::Container};

// The text becomes the value of the `kind` label, so changing one starts a new series and ends the
// old one for whoever queries it.
const char* kindLabel(WalkKind k) {
  switch (k) {
    case WalkKind::Create:
      return "create";
    case WalkKind::GiveBack:
      return "give_back";
    case WalkKind::Sweep:
      return "sweep";
    case WalkKind::Container:
      return "container";
  }
  return "unknown";
}

// The methods the daemon serves. A call to anything else is counted under one label, so that
// callers cannot grow the series without bound.
const char* const kMethods[] = {
    "/cpuiso.CPUIsoAPI/CreateCPUIsolation",
    "/cpuiso.CPUIsoAPI/GetCPUIsolationInfo",
    "/cpuiso.CPUIsoAPI/DestroyCPUIsolation",
    "/cpuiso.CPUIsoAPI/GetCPUNoise",
    "/cpuiso.CPUIsoAPI/CreateCheckedCPUIsolation",
    "/cpuiso.CPUIsoAPI/GetCPUIsolationAudit",
    "/nodeinfo.NodeInfoAPI/GetServerNodeInfo",
};

// From a millisecond (a steady pass over a small host) to ten seconds (five passes over a
// large one).
const prometheus::Histogram::BucketBoundaries kWalkBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The table sizes as the plugin last told them; a scrape reads two numbers and never waits
// for the table.
class sizesCollectable final : public prometheus::Collectable {
 public:
  // Builds the families afresh from four separate loads. A scrape that falls between the two
  // stores of TableSized can therefore show the new record count beside the old CPU count; the
  // next scrape puts it right.
  std::vector<prometheus::MetricFamily> Collect() const override {
    return {gauge("tarvicd_isolation_records", "Isolation records in the table.", records.load()),
            gauge("tarvicd_isolated_cpus", "CPUs kept free of other tasks.", cpus.load()),
            gauge("tarvicd_cpuiso_unisolated_containers",
                  "Running containers that ask for isolated CPUs and hold no record, as the "
                  "last pass over every task found them.",
                  unisolated.load()),
            gauge("tarvicd_cpuiso_strangers",
                  "Strangers the last pass over every task left on isolated CPUs: tasks wholly "
                  "on a record's CPUs that are not in its container.",
                  strangers.load())};
  }
  // All four read zero until the first report, and each later report replaces the value.
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> cpus{0};
  std::atomic<uint64_t> unisolated{0};
  std::atomic<uint64_t> strangers{0};

 private:
  // One family with a single unlabelled sample. The value becomes a double, which is exact for
  // whole numbers up to 2^53.
  static prometheus::MetricFamily gauge(const char* name, const char* help, uint64_t v) {
    prometheus::MetricFamily f{.name = name, .help = help, .type = prometheus::MetricType::Gauge};
    prometheus::ClientMetric m;
    m.gauge.value = static_cast<double>(v);
    f.metric.push_back(m);
    return f;
  }
};

// The kernel's noise counters, read from the tracker at each scrape; no family at all while
// noise is not counted, so that a missing count never reads as a quiet CPU.
class noiseCollectable final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    // Loaded once, so the null test and the call below use the same tracker even if CountNoise
    // stores another meanwhile.
    noise::Tracker* t = tracker.load();
    if (t == nullptr) return {};
    Result<std::vector<noise::CpuTotal>> totals = t->Totals();
    // A failed read leaves the noise families out of this scrape and warns; the other sources
    // still answer, and the next scrape tries again.
    if (!totals.Ok()) {
      log::Warnf("noise: cannot read the counters: %s", totals.Err().Message().c_str());
      return {};
    }
    prometheus::MetricFamily switches{
        .name = "tarvicd_cpuiso_cpu_switches_total",
        .help = "Switches onto isolated CPUs, by CPU and kind of task switched in: the "
                "holder's container, kernel threads, other tasks the daemon sees, tasks "
                "outside its PID namespace.",
        .type = prometheus::MetricType::Counter};
    prometheus::MetricFamily seconds{
        .name = "tarvicd_cpuiso_cpu_seconds_total",
        .help = "Time on isolated CPUs, by CPU and kind of task; idle time is not counted.",
        .type = prometheus::MetricType::Counter};
    prometheus::MetricFamily interrupts{
        .name = "tarvicd_cpuiso_cpu_interrupts_total",
        .help = "Hardware interrupt handlers run (irq) and softirqs served (softirq) on isolated "
                "CPUs, by CPU.",
        .type = prometheus::MetricType::Counter};
    for (const noise::CpuTotal& c : totals.Value()) {
      const std::string cpu = std::to_string(c.cpu);
      // Every kind gets a sample for every CPU, zeros included. The kind's index picks the same
      // slot in both arrays, so switches and time stay matched.
      for (NoiseKind k : kAllNoiseKinds) {
        const size_t i = NoiseKindIndex(k);
        switches.metric.push_back(counter(cpu, NoiseKindName(k), c.figures.switches[i]));
        // Nanoseconds become seconds: 1500000000 is shown as 1.5.
        seconds.metric.push_back(
            counter(cpu, NoiseKindName(k), static_cast<double>(c.figures.nanos[i]) / 1e9));
      }
      // The `kind` label names the sort of interrupt here, not a kind of task, so a sum of this
      // family without that label adds handlers and softirqs together.
      interrupts.metric.push_back(counter(cpu, "irq", c.figures.irqs));
      interrupts.metric.push_back(counter(cpu, "softirq", c.figures.softirqs));
    }
    return {switches, seconds, interrupts};
  }
  // Not owned. A tracker stored here must stay alive until it has been replaced and no scrape is
  // still using it.
  std::atomic<noise::Tracker*> tracker{nullptr};

 private:
  // Sets the sample to the tracker's running total; nothing is added up on this side between
  // scrapes.
  static prometheus::ClientMetric counter(const std::string& cpu, const char* kind, double v) {
    prometheus::ClientMetric m;
    m.label = {{.name = "cpu", .value = cpu}, {.name = "kind", .value = kind}};
    m.counter.value = v;
    return m;
  }
};

}  // namespace

// Member order matters. The registry comes first because the initialisers after it register with
// it, and the references below point at objects it owns. The exposer comes after all of these, so
// it is destroyed before them and its threads no longer scrape while they go.
struct Metrics::state {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<sizesCollectable> sizes;
  std::shared_ptr<noiseCollectable> noise = std::make_shared<noiseCollectable>();
  prometheus::Family<prometheus::Histogram>& walkSeconds =
      prometheus::BuildHistogram()
          .Name("tarvicd_cpuiso_walk_duration_seconds")
          .Help("Time of one enforcement walk, by kind: a create's removal (all its passes), a "
                "give-back, a sweep pass over every task, a container step.")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& tasksChanged =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_tasks_changed_total")
          .Help("Tasks whose CPU mask a walk wrote, by kind of walk.")
          .Register(*registry);
  // Adding an empty label set makes the single series at once, so it shows zero before the first
  // escape. The counters below that end the same way do likewise.
  prometheus::Counter& escapes =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_escapes_total")
          .Help("Tasks found on isolated CPUs and moved back, by the sweep or as the kernel "
                "reported them.")
          .Register(*registry)
          .Add({});
  prometheus::Counter& restoreFailures =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_restore_failures_total")
          .Help("Starts whose stored isolation records could not be restored.")
          .Register(*registry)
          .Add({});
  prometheus::Counter& events =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_kernel_events_total")
          .Help("Escapes the kernel reported: sched_setaffinity calls that left a task on an "
                "isolated CPU.")
          .Register(*registry)
          .Add({});
  prometheus::Counter& eventCorrections =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_event_corrections_total")
          .Help("Tasks whose CPU mask was written because the kernel reported their escape.")
          .Register(*registry)
          .Add({});
  prometheus::Counter& eventsLost =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_kernel_events_lost_total")
          .Help("Escape reports the kernel dropped because its buffer was full; each loss starts "
                "a pass over every task.")
          .Register(*registry)
          .Add({});
  prometheus::Counter& escapeStorm =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_escape_storm_total")
          .Help("Escapes left to the ordinary passes (every 500 ms) instead of corrected at "
                "once: the escape thread's budget (5% of one CPU) was spent, or the task escaped "
                "again and again.")
          .Register(*registry)
          .Add({});
  // Kept as a family because the fence is known only when a process is moved; it has no series
  // until then.
  prometheus::Family<prometheus::Counter>& stormFenced =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_escape_storm_fenced_total")
          .Help("Storming processes moved into the fence, where the kernel keeps them off the "
                "isolated CPUs whatever they ask, by fence.")
          .Register(*registry);
  prometheus::Counter& strangersMoved =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_strangers_moved_total")
          .Help("Strangers moved off isolated CPUs to what their cpuset allows "
                "(--strangers=move).")
          .Register(*registry)
          .Add({});
  prometheus::Family<prometheus::Counter>& passes =
      prometheus::BuildCounter()
          .Name("tarvicd_cpuiso_passes_total")
          .Help("Passes over the host's tasks, by where their tasks came from: listed by the "
                "kernel, or read from /proc.")
          .Register(*registry);
  // Both sources are made at the start, so each shows from zero and PassDone only has to choose
  // between two references.
  prometheus::Counter& kernelPasses = passes.Add({{"source", "kernel"}});
  prometheus::Counter& procPasses = passes.Add({{"source", "proc"}});
  prometheus::Gauge& irqsSteered =
      prometheus::BuildGauge()
          .Name("tarvicd_cpuiso_irqs_steered")
          .Help("IRQs whose affinity the daemon changed to keep them off isolated CPUs and will "
                "give back (--isolate-irqs).")
          .Register(*registry)
          .Add({});
  prometheus::Gauge& irqsUnmovable =
      prometheus::BuildGauge()
          .Name("tarvicd_cpuiso_irqs_unmovable")
          .Help("IRQs on isolated CPUs whose affinity the kernel keeps itself and refused to "
                "change (--isolate-irqs).")
          .Register(*registry)
          .Add({});
  prometheus::Family<prometheus::Gauge>& kernelFeatures =
      prometheus::BuildGauge()
          .Name("tarvicd_cpuiso_kernel_features")
          .Help("Kernel features the daemon runs (1) or does without (0): listing (the passes' "
                "tasks), events (escapes reported), container_listing (the container step's "
                "threads).")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& rpcRequests =
      prometheus::BuildCounter()
          .Name("tarvicd_rpc_requests_total")
          .Help("Finished RPC calls, by method and gRPC status code.")
          .Register(*registry);

  // These point at series owned by the families above. The constructor fills both maps and later
  // code only reads them, so WalkDone can look kinds up from several threads without a lock.
  std::map<WalkKind, prometheus::Histogram*> walkByKind;
  std::map<WalkKind, prometheus::Counter*> tasksByKind;
  std::unique_ptr<prometheus::Exposer> exposer;
  // Held through the whole of Serve, so two calls cannot replace the exposer at the same time.
  std::mutex exposerMu;
};

namespace {

// Made anew for each call, and counts it at the one point where its final status is known, just
// before that status is sent.
class countingInterceptor final : public grpc::experimental::Interceptor {
 public:
  // A null method becomes empty text, since a std::string may not be built from null; RPCDone then
  // counts it as unknown.
  countingInterceptor(Metrics& m, const char* method) : m(m), method(method ? method : "") {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* batch) override {
    if (batch->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      m.RPCDone(method, static_cast<int>(batch->GetSendStatus().error_code()));
    }
    // Needed for every batch, counted or not: gRPC holds the operation until the interceptor lets
    // it go on.
    batch->Proceed();
  }

 private:
  Metrics& m;
  std::string method;
};

// Gives gRPC one interceptor per call. The factory and its interceptors hold a plain reference, so
// the Metrics must outlive the server that uses them.
class countingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit countingFactory(Metrics& m) : m(m) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned object, hence the bare new.
    return new countingInterceptor(m, info->method());
  }

 private:
  Metrics& m;
};

}  // namespace

Metrics::Metrics() : s(std::make_unique<state>()) {
  s->sizes = std::make_shared<sizesCollectable>();
  // Every kind shows from the start, at zero, so a rate over it is defined before its first walk.
  for (WalkKind k : kKinds) {
    // The family owns the histogram and keeps it in place, so its address stays good for as long
    // as the state lives.
    s->walkByKind[k] = &s->walkSeconds.Add({{"kind", kindLabel(k)}}, kWalkBuckets);
    s->tasksByKind[k] = &s->tasksChanged.Add({{"kind", kindLabel(k)}});
  }
  for (const char* f : {"listing", "events", "container_listing"}) {
    // The returned gauge is not needed here: adding it is enough to show 0, and KernelFeature
    // reaches the same one through its label.
    s->kernelFeatures.Add({{"feature", f}});
  }
}

// Defined here, where `state` is complete, because the unique_ptr must be able to delete it.
Metrics::~Metrics() = default;

void Metrics::WalkDone(WalkKind kind, std::chrono::nanoseconds took, uint64_t tasksChanged) {
  // Observed in seconds, as the buckets are: a walk of 3 ms is 0.003 and first counts in the 0.005
  // bucket.
  s->walkByKind.at(kind)->Observe(std::chrono::duration<double>(took).count());
  s->tasksByKind.at(kind)->Increment(static_cast<double>(tasksChanged));
  // A task the sweep has to move had left its mask since the last walk: an escape.
  if (kind == WalkKind::Sweep || kind == WalkKind::Container) {
    // A sweep that changed 2 tasks adds 2 here and 2 under its own kind; a create that changed 40
    // adds only to its own kind.
    s->escapes.Increment(static_cast<double>(tasksChanged));
  }
}

void Metrics::RestoreFailed() { s->restoreFailures.Increment(); }

void Metrics::TableSized(uint64_t records, uint64_t cpus) {
  s->sizes->records.store(records);
  s->sizes->cpus.store(cpus);
}

void Metrics::UnisolatedFound(uint64_t n) { s->sizes->unisolated.store(n); }

void Metrics::StrangersFound(uint64_t n) { s->sizes->strangers.store(n); }

void Metrics::StrangerMoved() { s->strangersMoved.Increment(); }

void Metrics::PassDone(observe::PassSource source) {
  (source == observe::PassSource::Kernel ? s->kernelPasses : s->procPasses).Increment();
}

// Three reports of which one was corrected give 3 events, 1 correction and 1 escape. The other two
// do not count as escapes here; if a sweep or container step moves those tasks later, WalkDone
// counts them.
void Metrics::EscapeEvent(bool corrected) {
  s->events.Increment();
  if (!corrected) return;
  s->eventCorrections.Increment();
  s->escapes.Increment();
}

void Metrics::EventsLost(uint64_t n) { s->eventsLost.Increment(static_cast<double>(n)); }

void Metrics::EscapesLeft(uint64_t n) { s->escapeStorm.Increment(static_cast<double>(n)); }

// Each different fence name makes a series that stays until the process ends, so callers should
// pass names from a small set.
void Metrics::StormFenced(const std::string& fence) {
  s->stormFenced.Add({{"fence", fence}}).Increment();
}

void Metrics::IrqsSteered(uint64_t steered, uint64_t unmovable) {
  s->irqsSteered.Set(static_cast<double>(steered));
  s->irqsUnmovable.Set(static_cast<double>(unmovable));
}

// A name outside the constructor's three gets a series on its first call, and later calls
// overwrite its value.
void Metrics::KernelFeature(const std::string& feature, bool on) {
  s->kernelFeatures.Add({{"feature", feature}}).Set(on ? 1 : 0);
}

void Metrics::RPCDone(const std::string& method, int code) {
  // Stays unless the method equals a known one in full, so a call to "/foo.Bar/Baz" is counted
  // under "unknown".
  std::string m = "unknown";
  for (const char* known : kMethods) {
    if (method == known) m = known;
  }
  // May be null for a code without a name; the label then holds the number, so the call is still
  // counted.
  const char* name = api::StatusCodeName(code);
  // Family::Add returns the series already there for the same labels.
  s->rpcRequests.Add({{"method", m}, {"code", name ? name : std::to_string(code)}}).Increment();
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
Metrics::NewInterceptorFactory() {
  return std::make_unique<countingFactory>(*this);
}

// Takes effect from the next scrape; null takes the noise families away again.
void Metrics::CountNoise(noise::Tracker* tracker) { s->noise->tracker.store(tracker); }

// Joins the sources that Serve registers, without needing a server. A new collectable has to be
// added in both places to show up in both.
std::string Metrics::Text() const {
  std::vector<prometheus::MetricFamily> families = s->sizes->Collect();
  for (auto& f : s->registry->Collect()) families.push_back(std::move(f));
  for (auto& f : s->noise->Collect()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

Error Metrics::Serve(const std::string& addr) {
  std::lock_guard<std::mutex> g(s->exposerMu);
  try {
    // The constructor opens the address and throws when it cannot, which is why all of this sits
    // inside the try. The 2 is the number of threads that answer requests.
    auto exposer = std::make_unique<prometheus::Exposer>(addr, 2);
    exposer->RegisterCollectable(s->sizes);
    exposer->RegisterCollectable(s->registry);
    exposer->RegisterCollectable(s->noise);
    // Stored only after all three sources are registered, so a throw before this point leaves an
    // earlier exposer in place. A second successful call ends the earlier one here.
    s->exposer = std::move(exposer);
  } catch (const std::exception& e) {
    return Error::Format("can't serve metrics on %s: %s", addr.c_str(), e.what());
  }
  return {};
}

}  // namespace tarvi::metrics
