#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "kernel/task_source.h"
#include "plugins/cpuiso/affinity.h"
#include "plugins/cpuiso/container_sources.h"
#include "plugins/cpuiso/intent.h"
#include "plugins/cpuiso/observer.h"
#include "plugins/service.h"
#include "utils/error.h"
#include "utils/roots.h"

namespace grpc {
class Service;
}
namespace tarvi::store {
class Storage;
}
namespace tarvi::irq {
class Steering;
}

namespace tarvi::plugins::cpuiso {

/// One container's isolation record: its id and its CPUs in the order received (duplicates
/// kept). Never changed once built; the tables, the store and RPC answers share it read-only.
struct isoItem {
  std::string UserID;
  std::vector<uint32_t> CPUList;
};

/// The CPU isolation plugin: the table of isolated CPUs per container, its RPC service, the
/// enforcement on all other tasks and the periodic sweep.
/// Lock order: `lock` first, then the store's lock (syncToDB holds both); enforcement passes
/// run without `lock`.
class Cpuiso : public plugins::Service, public collection::Collector {
 public:
  static constexpr std::chrono::milliseconds kFastPeriod{500};
  static constexpr std::chrono::milliseconds kSlowPeriod{5000};

  /// fastPeriod drives the container sweep, slowPeriod the pass over every task.
  Cpuiso(const Roots& roots, AffinityOps& ops, store::Storage& storage,
         std::chrono::milliseconds fastPeriod = kFastPeriod,
         std::chrono::milliseconds slowPeriod = kSlowPeriod, const ContainerSources& sources = {});
  ~Cpuiso() override;
  Cpuiso(const Cpuiso&) = delete;
  Cpuiso& operator=(const Cpuiso&) = delete;

  /// The process-wide plugin on the real /proc, /sys and /run and the process-wide store, built
  /// by the first call with its `sources`; later calls return it and ignore theirs.
  static Cpuiso& GetInstance(const ContainerSources& sources = {});

  /// Registers "cpuiso" with the store, restores the tables from it and finishes the creates
  /// and destroys an earlier run left cut short; returns the store's error or kErrRestore.
  Error Init() override;
  /// "cpuiso".
  std::string Name() override;
  /// Adds the CPUIsoAPI service to the server being built; always succeeds.
  Error Register(grpc::ServerBuilder& builder) override;

  /// Runs the sweep until StopCollect; blocks.
  void StartCollect() override;
  /// Stops the sweep; returns once StartCollect has finished its current step and left.
  void StopCollect() override;

  /// Create request. Refuses a request without a record (kErrNoIsolationInfo) and CPU numbers
  /// the masks cannot hold; otherwise createIsolationEnv. Blocks for a full enforcement.
  Error CreateCPUIsolation(const std::optional<isoItem>& item);
  /// Destroy request: destroyIsolationEnv.
  Error DestroyCPUIsolation(const std::string& id);
  /// Every record, in no particular order. Never fails.
  std::vector<isoItem> GetCPUIsolationInfo();
  /// A copy of the CPU table (CPU -> holder), taken under the lock.
  std::map<uint32_t, std::string> GetIsolatedCpus();

  /// How many records and isolated CPUs the tables hold.
  struct TableSizes {
    size_t records = 0;
    size_t cpus = 0;
  };
  /// The two sizes, copied under the lock and nothing more, so a frequent reader (a metrics
  /// scrape) never holds up a request.
  TableSizes Sizes();

  /// Sends the plugin's events to `o` from now on instead of to the no-op default. `o` must
  /// outlive the plugin; set it before Init so that a failed restore is seen too.
  void SetObserver(Observer& o);

  /// Lets the kernel list the tasks of every pass and report escapes, instead of walking /proc.
  /// `k` must outlive the plugin; set it before Init.
  void UseKernel(kernel::TaskSource& k);

  /// Steers interrupts off the isolated CPUs, and gives them back, wherever the table changes
  /// and at every pass over every task. `s` must outlive the plugin; set it before Init.
  void UseIrqSteering(irq::Steering& s);

  static const Error kErrConflict;         // "conflict happened in data of isolation "
  static const Error kErrNotExist;         // "container not exist"
  static const Error kErrCreate;           // "create isolation env failed"
  static const Error kErrSaveDB;           // "save to db failed"
  static const Error kErrTooMany;          // "too many errors happen"
  static const Error kErrRestore;          // "restore from db failed"
  static const Error kErrNoIsolationInfo;  // a create request without its record

 private:
  friend class CpuisoPeer;  // tests reach the internal steps through it
  using itemPtr = std::shared_ptr<const isoItem>;

  struct existResult {
    bool present = false;
    std::vector<uint32_t> stored;
    Error err;
  };

  // Registry (cpuiso.cpp).
  Error createIsolationEnv(const itemPtr& item);
  Error destroyIsolationEnv(const std::string& id);
  void checkRepeatCPU(const isoItem& item);  // takes lock
  existResult checkExistEnv(const std::string& id, const std::vector<uint32_t>* cpus);
  void addItem(const itemPtr& item);  // takes lock
  // Drops the record if the table still holds this very record; answers the CPUs of the record
  // that no remaining record holds (the ones to give back). Takes lock.
  std::vector<uint32_t> delItem(const itemPtr& item);
  // add: every CPU names id; remove: a CPU another record still lists names that record,
  // any other CPU leaves the table.
  void updateCpusNoLock(const std::string& id, const std::vector<uint32_t>& cpus, bool add);
  itemPtr findItem(const std::string& id);                             // takes lock
  std::vector<uint32_t> stillHeld(const std::vector<uint32_t>& cpus);  // takes lock
  Error syncToDB();                                       // takes lock across the write
  std::map<std::string, itemPtr> getIsolationEnv();       // takes lock
  Error doCreateIso(const std::vector<uint32_t>& cpus);   // caller holds walkMu
  Error doDestroyIso(const std::vector<uint32_t>& cpus);  // caller holds walkMu
  // Up to `passes` passes over the host, stopping after one that changed nothing; the first
  // pass error. Caller holds walkMu.
  Error enforce(AffinityOps& walkOps, const cpuSet& mask, Direction dir, int passes);
  // One pass, over the tasks the kernel lists or, without it, over /proc.
  PassResult onePass(AffinityOps& walkOps, const cpuSet& mask, Direction dir);
  // Tells the kernel which CPUs the escape events watch. Caller holds lock.
  void watchNoLock();
  // Steers interrupts off the CPUs the table holds now, when steering is on. Caller holds
  // walkMu, so that steerings follow the table changes in order.
  void steerIrqs();

  // Restore (restore.cpp).
  Error restore();
  // Gives back the CPUs of intents an earlier run left that no restored record holds.
  void finishIntents();

  // Sweep (sweep.cpp).
  void collectIsolation();
  Error expelAllProcess();
  Error expelNewContainer();
  // The fast step on the container threads the kernel lists; false when it could not list them.
  bool expelListedContainers();
  void onEscape(kernel::TaskId t);
  void onEventsLost(uint64_t n);
  cpuSet isolatedMask();         // takes lock
  cpuSet isolatedMaskNoLock();   // caller holds lock

  const Roots roots;
  AffinityOps& ops;
  store::Storage& storage;
  const std::chrono::milliseconds fastPeriod;
  const std::chrono::milliseconds slowPeriod;
  const std::string pluginName = "cpuiso";
  const std::vector<std::string> runtimeRoots;      // where a running container has its state
  const std::vector<std::string> containerCgroups;  // empty: the built-in container cgroups

  std::shared_mutex lock;                       // guards the two tables
  std::map<uint32_t, std::string> isolatedMap;  // CPU -> holding container
  std::map<std::string, itemPtr> itemsMap;      // container -> record

  kernel::TaskSource* kernelTasks = nullptr;  // set before Init; none: walk /proc
  irq::Steering* irqSteering = nullptr;       // set before Init; none: interrupts untouched

  // The container cgroup directories the kernel lists threads of, found again when a cgroup
  // was made, removed or renamed, and at every slow tick. Used by the sweep thread only.
  std::vector<std::string> containerDirs;
  uint64_t containerDirsGen = 0;
  bool containerDirsStale = true;
  std::string containerListingFault;  // the last failure of the kernel's container listing

  IntentLog intents;  // the creates and destroys under way, on disk beside the store
  // How long a create's store write waits; zero but in the fault suite's daemons, whose kills
  // need a create that has walked and not yet stored.
  std::chrono::milliseconds syncDelay{0};

  std::unique_ptr<grpc::Service> rpc;  // built by Register
  std::atomic<Observer*> observer{&NoObserver()};

  // Held by every enforcement walk (a create's removal, a give-back with the record change it
  // belongs to, a rollback, each sweep step) from the reading of its CPUs to its end. Walks
  // therefore never interleave: a removal reads the CPUs still held when it starts, a give-back
  // the CPUs no record holds, and a record change made meanwhile is enforced by the walk that
  // follows. Taken before `lock`, never while holding it.
  std::mutex walkMu;

  std::mutex sweepMu;  // guards the two sweep flags
  std::condition_variable sweepCv;
  bool stopRaised = false;
  bool sweepDone = false;
};

}  // namespace tarvi::plugins::cpuiso
