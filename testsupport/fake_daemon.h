#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/server.h>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"

namespace tarvi::testsupport {

/// Both daemon services on a Unix socket, for client-side tests: records every request and
/// answers with preset records and a preset status. Thread-safe: tests read and set it through
/// its lock, since the RPC threads' hand-over happens inside the uninstrumented framework, out
/// of ThreadSanitizer's sight.
class FakeDaemon final : public ::cpuiso::CPUIsoAPI::Service,
                         public ::nodeinfo::NodeInfoAPI::Service {
 public:
  using Record = std::pair<std::string, std::vector<uint32_t>>;

  ~FakeDaemon() override;
  /// Serves at the socket path; false when the server could not start.
  bool Serve(const std::string& path);

  /// What GetCPUIsolationInfo answers, in this order.
  void SetRecords(std::vector<Record> records);
  /// What GetCPUNoise answers; until set it answers as a daemon that predates the call.
  void SetNoise(::cpuiso::GetCPUNoiseResponse resp);
  /// What GetCPUIsolationAudit answers; until set it answers as a daemon that predates the call.
  void SetAudit(::cpuiso::GetCPUIsolationAuditResponse resp);
  /// The status every call answers with (OK at first).
  void SetStatus(grpc::Status status);
  /// Requests received so far.
  std::vector<Record> Creates();
  std::vector<std::string> Destroys();
  /// The manual flag of each checked create, in order (a plain create counts as none).
  std::vector<bool> ManualFlags();
  /// Forgets the requests received so far.
  void Clear();

  grpc::Status CreateCPUIsolation(grpc::ServerContext*,
                                  const ::cpuiso::CreateCPUIsolationRequest* req,
                                  ::cpuiso::CreateCPUIsolationResponse*) override;
  grpc::Status CreateCheckedCPUIsolation(grpc::ServerContext*,
                                         const ::cpuiso::CreateCheckedCPUIsolationRequest* req,
                                         ::cpuiso::CreateCheckedCPUIsolationResponse*) override;
  grpc::Status GetCPUIsolationAudit(grpc::ServerContext*,
                                    const ::cpuiso::GetCPUIsolationAuditRequest*,
                                    ::cpuiso::GetCPUIsolationAuditResponse* resp) override;
  grpc::Status DestroyCPUIsolation(grpc::ServerContext*,
                                   const ::cpuiso::DestroyCPUIsolationRequest* req,
                                   ::cpuiso::DestroyCPUIsolationReponse*) override;
  grpc::Status GetCPUIsolationInfo(grpc::ServerContext*,
                                   const ::cpuiso::GetCPUIsolationInfoRequest*,
                                   ::cpuiso::GetCPUIsolationInfoReponse* resp) override;
  grpc::Status GetCPUNoise(grpc::ServerContext*, const ::cpuiso::GetCPUNoiseRequest*,
                           ::cpuiso::GetCPUNoiseResponse* resp) override;
  grpc::Status GetServerNodeInfo(grpc::ServerContext*,
                                 const ::nodeinfo::GetServerNodeInfoRequset*,
                                 ::nodeinfo::GetServerNodeInfoResponse* resp) override;

 private:
  std::mutex mu;
  grpc::Status answer;
  std::vector<Record> records;
  std::optional<::cpuiso::GetCPUNoiseResponse> noise;
  std::optional<::cpuiso::GetCPUIsolationAuditResponse> audit;
  std::vector<Record> creates;
  std::vector<bool> manualFlags;
  std::vector<std::string> destroys;
  std::unique_ptr<grpc::Server> server;
};

/// A Unix socket bound at `path` and not listening, the file a dead daemon leaves behind: a
/// connect to it is refused. Returns the descriptor for the caller to close, or -1.
int BindUnix(const std::string& path);

}  // namespace tarvi::testsupport
