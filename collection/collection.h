#pragma once

#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvi::collection {

/// A plugin part that works periodically in the background for the life of the daemon.
class Collector {
 public:
  virtual ~Collector() = default;
  /// The collector's name (its plugin's name).
  virtual std::string Name() = 0;
  /// Runs the collector's work; blocks until StopCollect is called.
  virtual void StartCollect() = 0;
  /// Tells the collector to stop; returns once StartCollect has left its loop.
  virtual void StopCollect() = 0;
};

/// The registry of collectors. The daemon uses the process-wide one; tests build their own.
/// Registration happens only during start-up, so Start/StopService read items unlocked.
class Collection {
 public:
  Collection() = default;
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  /// The process-wide registry, created empty on first use.
  static Collection& GetInstance();

  /// Appends a collector under the lock; logs "collector [%s] is registered" at debug.
  void Register(Collector* c);
  /// Starts one background thread per collector; logs "empty collector!" at error when none.
  void StartService();
  /// Calls each collector's StopCollect in registration order on the calling thread, then
  /// joins the threads StartService started. Blocks until every collector has stopped.
  void StopService();

  std::shared_mutex lock;         // guards items during registration
  std::vector<Collector*> items;  // registration order; never removed

 private:
  std::vector<std::thread> threads;
};

/// Appends a collector to the process-wide registry.
void Register(Collector* c);

}  // namespace tarvi::collection
