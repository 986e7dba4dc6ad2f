#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "observe/observer.h"
#include "utils/error.h"

namespace tarvi::noise {
class Tracker;
}
namespace grpc::experimental {
class ServerInterceptorFactoryInterface;
}

// The daemon's metrics in the Prometheus text exposition format: the isolation table's size,
// the plugin's enforcement walks, RPC calls by method and status. Off unless --metrics-listen.
namespace tarvi::metrics {

/// Collects the daemon's metrics. An Observer of the isolation plugin; the RPC server counts
/// its calls through NewInterceptorFactory. Thread-safe.
class Metrics final : public observe::Observer {
 public:
  Metrics();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void WalkDone(observe::WalkKind kind, std::chrono::nanoseconds took,
                uint64_t tasksChanged) override;
  void RestoreFailed() override;
  void TableSized(uint64_t records, uint64_t cpus) override;
  void UnisolatedFound(uint64_t n) override;
  void StrangersFound(uint64_t n) override;
  void StrangerMoved() override;
  void PassDone(observe::PassSource source) override;
  void EscapeEvent(bool corrected) override;
  void EventsLost(uint64_t n) override;
  void EscapesLeft(uint64_t n) override;
  void StormFenced(const std::string& fence) override;
  void IrqsSteered(uint64_t steered, uint64_t unmovable) override;

  /// Whether the kernel runs `feature` (listing, events, container_listing) for the daemon.
  void KernelFeature(const std::string& feature, bool on);

  /// Counts one finished call of `method` ("/<service>/<method>"; any method the daemon does
  /// not serve counts as "unknown") that ended with status `code`.
  void RPCDone(const std::string& method, int code);

  /// Serves the noise `tracker` reads on every scrape, per isolated CPU and kind; nothing is
  /// served for noise until this is called. The tracker must outlive the metrics.
  void CountNoise(noise::Tracker* tracker);

  /// A server interceptor factory that counts every call with RPCDone.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewInterceptorFactory();

  /// What /metrics serves, in the text exposition format.
  std::string Text() const;

  /// Serves the metrics at http://<addr>/metrics (addr as host:port, e.g. 127.0.0.1:9464) on
  /// threads of its own until the process exits. Fails with "can't serve metrics on %s: %v".
  Error Serve(const std::string& addr);

 private:
  struct state;
  std::unique_ptr<state> s;
};

}  // namespace tarvi::metrics
