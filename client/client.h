#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"
#include "utils/error.h"
#include "utils/noise_kinds.h"
#include "utils/roots.h"

// The one way the hook and tarvictl reach the daemon: a gRPC connection over its Unix socket
// and the three calls they make. Failed calls come back as "rpc error: code = %s desc = %s".
namespace tarvi::client {

/// A call's deadline; none means the call may wait forever.
struct Context {
  std::optional<std::chrono::system_clock::time_point> deadline;
};

/// How long `New` waits for a ready connection.
inline constexpr std::chrono::milliseconds kDialLimit{60000};

/// One container's isolation record as the daemon answers it: its CPUs in the stored order.
struct IsolationRecord {
  std::string containerId;
  std::vector<uint32_t> cpus;
};

/// What the kernel counted on one isolated CPU since its record took it, switches and time by
/// NoiseKind.
struct CpuNoise {
  uint32_t cpu = 0;
  std::string containerId;
  uint64_t elapsedNs = 0;
  std::array<uint64_t, kNoiseKinds> switches{};
  std::array<uint64_t, kNoiseKinds> nanos{};
  uint64_t irqs = 0;
  uint64_t softirqs = 0;
  bool operator==(const CpuNoise&) const = default;
};

/// A running container whose configuration asks for CPUs but which holds no record.
struct UnisolatedContainer {
  std::string containerId;
  std::string asked;  // the request as written
  bool operator==(const UnisolatedContainer&) const = default;
};

/// A task wholly on the CPUs of a record that is not in the record's container.
struct StrangerTask {
  int32_t pid = 0;
  int32_t tid = 0;
  std::string comm;
  std::vector<uint32_t> cpus;  // ascending
  std::string containerId;     // the record holding them
  std::string cgroup;
  bool operator==(const StrangerTask&) const = default;
};

/// What the daemon's audit answers: the records kept by hand, the unisolated containers and
/// the strangers on isolated CPUs (none from a daemon that predates them).
struct IsolationAudit {
  std::vector<std::string> manual;
  std::vector<UnisolatedContainer> unisolated;
  std::vector<StrangerTask> strangers;
};

/// One connection to the daemon, used for any number of calls from any thread.
class Client {
 public:
  /// A client on an open channel.
  explicit Client(std::shared_ptr<grpc::Channel> conn, Roots roots = {});
  /// A client of the daemon at the socket path `address`, which has answered; the RPC channel is
  /// opened on the first call (a hook run that makes none never starts the RPC framework).
  Client(std::string address, Roots roots);

  /// Drops the connection; later calls fail with the framework's "connection is closing". Not to
  /// be called while other calls are under way.
  Error Close();
  /// A new stub of the CPU isolation service on this connection; null after `Close`.
  std::unique_ptr<::cpuiso::CPUIsoAPI::Stub> CPUIsolationService() const;
  /// A new stub of the node information service on this connection; null after `Close`.
  std::unique_ptr<::nodeinfo::NodeInfoAPI::Stub> NodeInfoService() const;

  /// Checks the CPU list text (syntax, against the root cpuset, no CPU 0) and asks the daemon to
  /// isolate those CPUs for the container. Returns the check's error or the RPC error.
  Error CreateCPUIsolation(const Context& ctx, const std::string& containerId,
                           const std::string& cpus);
  /// The checks of CreateCPUIsolation, then the create tarvictl makes: the daemon refuses an ID
  /// no runtime state root holds unless `manual`, which keeps the record until a destroy.
  /// Returns the check's error or the RPC error.
  Error CreateCheckedCPUIsolation(const Context& ctx, const std::string& containerId,
                                  const std::string& cpus, bool manual);
  /// Asks the daemon to give back the container's CPUs; returns the RPC error.
  Error DestroyCPUIsolation(const Context& ctx, const std::string& containerId);
  /// The daemon's node description (JSON text, not parsed here), or the RPC error.
  Result<std::string> GetServerNodeInfo(const Context& ctx);
  /// Every isolation record the daemon holds, in the daemon's order, or the RPC error.
  Result<std::vector<IsolationRecord>> GetCPUIsolationInfo(const Context& ctx);
  /// The noise of every isolated CPU, as the daemon answers it; none when the daemon does not
  /// count noise (or predates the call), or the RPC error.
  Result<std::optional<std::vector<CpuNoise>>> GetCPUNoise(const Context& ctx);
  /// The daemon's audit; none when the daemon predates the call, or the RPC error.
  Result<std::optional<IsolationAudit>> GetCPUIsolationAudit(const Context& ctx);

 private:
  std::shared_ptr<grpc::Channel> channel() const;
  // The CPU list of `cpus` after the client's checks (root cpuset, syntax, CPU 0).
  Result<std::vector<uint32_t>> checkedList(const std::string& cpus);
  // The checks, then the old create (no `manual`) or the checked one carrying it.
  Error create(const Context& ctx, const std::string& containerId, const std::string& cpus,
               std::optional<bool> manual);

  std::string address;
  mutable std::once_flag opened;
  mutable std::shared_ptr<grpc::Channel> conn;
  std::atomic<bool> closed{false};
  Roots roots;
};

/// Connects to the daemon's Unix socket at `address` (a path), blocking until the connection is
/// ready; fails after 60 seconds with "failed to dial %q: context deadline exceeded".
Result<std::unique_ptr<Client>> New(const std::string& address);

/// `New` with another time limit and roots for the cpuset lookup (tests).
Result<std::unique_ptr<Client>> Dial(const std::string& address, std::chrono::milliseconds limit,
                                     const Roots& roots = {});

/// A failed call as "rpc error: code = <name> desc = <message>", the code named by
/// api::StatusCodeName ("Code(<n>)" for a number it does not know).
Error RPCError(const grpc::Status& status);

}  // namespace tarvi::client
