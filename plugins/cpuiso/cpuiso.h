#pragma once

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
#include "cpus/cpu_set.h"
#include "enforce/enforcer.h"
#include "noise/tracker.h"
#include "plugins/cpuiso/audit.h"
#include "plugins/cpuiso/deps.h"
#include "plugins/cpuiso/intent.h"
#include "plugins/cpuiso/manual.h"
#include "plugins/service.h"
#include "utils/error.h"
#include "utils/roots.h"

namespace grpc {
class Service;
}

namespace tarvi::plugins::cpuiso {

/// One container's isolation record: its id and its CPUs in the order received (duplicates
/// kept). Never changed once built; the tables, the store and RPC answers share it read-only.
struct isoItem {
  std::string UserID;
  std::vector<uint32_t> CPUList;
};

/// The CPU isolation plugin: the table of isolated CPUs per container, the store, the intents,
/// its RPC service and the sweep's timing; the enforcement on all other tasks is its Enforcer's.
/// Lock order: the enforcer's walk lock, then `lock`, then the store's lock (syncToDB holds the
/// last two).
class Cpuiso : public plugins::Service, public collection::Collector {
 public:
  explicit Cpuiso(const Deps& deps);
  ~Cpuiso() override;
  Cpuiso(const Cpuiso&) = delete;
  Cpuiso& operator=(const Cpuiso&) = delete;

  /// The process-wide plugin, built by the first call from `deps`; the plugin table makes that
  /// call, once.
  static Cpuiso& GetInstance(const Deps& deps);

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

  /// What a create answers: its error, and whether the CPU list itself was refused as one no
  /// caller may send (CheckRequestCpus), which the RPC layer answers as InvalidArgument.
  struct Created {
    Error err;
    bool invalid = false;
  };

  /// Create request. Refuses a request without a record (kErrNoIsolationInfo), CPU numbers
  /// the masks cannot hold and CPUs of --reserved-cpus; then, as invalid, a list longer than the
  /// host has CPUs, and one CheckRequestCpus refuses against the host read afresh unless the
  /// container already holds a record (which answers as before), each with a warning naming
  /// `caller` (how the RPC layer names the connection). Blocks for a full enforcement.
  Created Create(const std::optional<isoItem>& item, const std::string& caller);
  /// Create(item, "").err.
  Error CreateCPUIsolation(const std::optional<isoItem>& item);
  /// Create request from the command line: refuses an ID that no runtime state root holds
  /// unless `byHand`, which marks the record so that no sweep drops it; otherwise as Create.
  /// A failed create leaves no mark.
  Created CreateChecked(const std::optional<isoItem>& item, bool byHand, const std::string& caller);
  /// CreateChecked(item, byHand, "").err.
  Error CreateCheckedCPUIsolation(const std::optional<isoItem>& item, bool byHand);
  /// Destroy request: destroyIsolationEnv.
  Error DestroyCPUIsolation(const std::string& id);
  /// Every record, in no particular order. Never fails.
  std::vector<isoItem> GetCPUIsolationInfo();
  /// The IDs of the records kept by hand, ascending.
  std::vector<std::string> ManualIds();
  /// The running containers that ask for CPUs and hold no record, as the last audit found
  /// them (the sweep audits at its start and with every pass over every task), by ID.
  std::vector<Unisolated> UnisolatedContainers();
  /// The strangers the last pass over every task left on isolated CPUs, by pid, then tid.
  std::vector<enforce::Stranger> Strangers();
  /// A copy of the CPU table (CPU -> holder), taken under the lock.
  std::map<uint32_t, std::string> GetIsolatedCpus();

  /// The noise the kernel counted on every isolated CPU since its record took it, ascending;
  /// none when the kernel does not count it, or the read's error.
  Result<std::optional<std::vector<noise::CpuSince>>> GetCPUNoise();

  /// How many records and isolated CPUs the tables hold.
  struct TableSizes {
    size_t records = 0;
    size_t cpus = 0;
  };
  /// The two sizes, copied under the lock and nothing more, so a frequent reader (a metrics
  /// scrape) never holds up a request.
  TableSizes Sizes();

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
  // Refuses, as invalid, a list longer than the host has CPUs and, unless the same record
  // answers first, one CheckRequestCpus refuses; otherwise makes the record.
  Created createIsolationEnv(const itemPtr& item, const std::string& caller);
  // The warning naming `caller` and the invalid answer for `err`.
  Created refuseInvalid(const Error& err, const std::string& caller);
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
  Error doCreateIso(const std::vector<uint32_t>& cpus);   // caller holds the walk lock
  Error doDestroyIso(const std::vector<uint32_t>& cpus);  // caller holds the walk lock
  // Tells the enforcement which CPUs the escape events watch, and the observer the table's
  // sizes and holders. Caller holds lock.
  void tableChangedNoLock();

  // Restore (restore.cpp).
  Error restore();
  // Gives back the CPUs of intents an earlier run left that no restored record holds.
  void finishIntents();
  // Reads the manual marks an earlier run left; marks of records not restored are dropped.
  void loadManual();

  // Sweep (sweep.cpp).
  void collectIsolation();
  Error expelAllProcess();
  Error expelNewContainer();
  // Finds the unisolated containers anew and tells the observer how many there are.
  void auditContainers();
  cpuSet isolatedMask();         // takes lock
  // The records as the stranger judgement sees them. Takes lock.
  std::vector<enforce::Holder> strangerHolders();
  cpuSet isolatedMaskNoLock();   // caller holds lock

  const Roots roots;
  store::Storage& storage;
  const std::chrono::milliseconds fastPeriod;
  const std::chrono::milliseconds slowPeriod;
  const std::chrono::milliseconds syncDelay;
  const std::string pluginName = "cpuiso";
  const std::vector<std::string> runtimeRoots;  // where a running container has its state
  const std::string reservedText;               // --reserved-cpus as given
  const cpuSet reserved;                        // CPUs no request may name

  std::shared_mutex lock;                       // guards the two tables
  std::map<uint32_t, std::string> isolatedMap;  // CPU -> holding container
  std::map<std::string, itemPtr> itemsMap;      // container -> record
  std::vector<Unisolated> unisolated;           // the last audit's finding
  AuditCache auditCache;  // what the audits read; the sweep thread's alone

  IntentLog intents;  // the creates and destroys under way, on disk beside the store
  ManualMarks manual;  // the records kept by hand, on disk beside the store
  observe::Observer& observer;         // hears the table's changes; the walks tell it theirs
  noise::Tracker* const noiseTracker;  // none: noise is not counted
  std::unique_ptr<grpc::Service> rpc;  // built by Register
  // Every walk over the tasks; built last, as it asks the table for the isolated CPUs.
  enforce::Enforcer enforcer;

  std::mutex sweepMu;  // guards the three sweep flags
  std::condition_variable sweepCv;
  bool stopRaised = false;
  bool sweepDone = false;
  bool passAsked = false;  // the escape thread asked for a pass: the sweep looks when it may run
};

}  // namespace tarvi::plugins::cpuiso
