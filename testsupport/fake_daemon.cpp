/*
 * Runs an in-process gRPC server that stands in for the daemon on a Unix socket. A test presets
 * the answers and calls Serve; the handlers then run on gRPC's threads, store what each create or
 * destroy asked for, and return the shared preset status. One mutex guards the presets and the
 * recorded requests, and getters return copies, so a test can look at them while calls are still
 * arriving.
 */
#include "testsupport/fake_daemon.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace tarvi::testsupport {

FakeDaemon::~FakeDaemon() {
  // Shutdown waits for running handlers, which still use the mutex and the lists. The pointer is
  // null if Serve was never called or failed.
  if (server) server->Shutdown();
}

bool FakeDaemon::Serve(const std::string& path) {
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  // The casts pick one base each: both generated classes derive from grpc::Service, so a bare this
  // would be ambiguous.
  b.RegisterService(static_cast<::cpuiso::CPUIsoAPI::Service*>(this));
  b.RegisterService(static_cast<::nodeinfo::NodeInfoAPI::Service*>(this));
  server = b.BuildAndStart();
  return server != nullptr;
}

void FakeDaemon::SetRecords(std::vector<Record> r) {
  std::lock_guard<std::mutex> g(mu);
  records = std::move(r);
}

void FakeDaemon::SetStatus(grpc::Status status) {
  std::lock_guard<std::mutex> g(mu);
  answer = std::move(status);
}

std::vector<FakeDaemon::Record> FakeDaemon::Creates() {
  std::lock_guard<std::mutex> g(mu);
  return creates;
}

std::vector<std::string> FakeDaemon::Destroys() {
  std::lock_guard<std::mutex> g(mu);
  return destroys;
}

void FakeDaemon::Clear() {
  // Drops only recorded requests; preset records, noise, audit and status stay in force.
  std::lock_guard<std::mutex> g(mu);
  creates.clear();
  manualFlags.clear();
  destroys.clear();
}

grpc::Status FakeDaemon::CreateCPUIsolation(grpc::ServerContext*,
                                            const ::cpuiso::CreateCPUIsolationRequest* req,
                                            ::cpuiso::CreateCPUIsolationResponse*) {
  std::lock_guard<std::mutex> g(mu);
  const auto& info = req->isolationinfo();
  // Recorded whatever the status is, so a test can also see requests that were answered with an
  // error.
  creates.push_back({info.containerid(), {info.processer().begin(), info.processer().end()}});
  return answer;
}

grpc::Status FakeDaemon::CreateCheckedCPUIsolation(
    grpc::ServerContext*, const ::cpuiso::CreateCheckedCPUIsolationRequest* req,
    ::cpuiso::CreateCheckedCPUIsolationResponse*) {
  std::lock_guard<std::mutex> g(mu);
  const auto& info = req->isolationinfo();
  // Shares the list with plain creates, while the flag goes to a list of its own. After one plain
  // and one checked create, Creates() has two entries and ManualFlags() one, so their indexes need
  // not match.
  creates.push_back({info.containerid(), {info.processer().begin(), info.processer().end()}});
  manualFlags.push_back(req->manual());
  return answer;
}

void FakeDaemon::SetAudit(::cpuiso::GetCPUIsolationAuditResponse resp) {
  std::lock_guard<std::mutex> g(mu);
  audit = std::move(resp);
}

std::vector<bool> FakeDaemon::ManualFlags() {
  std::lock_guard<std::mutex> g(mu);
  return manualFlags;
}

grpc::Status FakeDaemon::GetCPUIsolationAudit(grpc::ServerContext*,
                                              const ::cpuiso::GetCPUIsolationAuditRequest*,
                                              ::cpuiso::GetCPUIsolationAuditResponse* resp) {
  std::lock_guard<std::mutex> g(mu);
  // Comes before the preset status, so SetStatus has no effect on this call until SetAudit is
  // called.
  if (!audit) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  *resp = *audit;
  return answer;
}

grpc::Status FakeDaemon::DestroyCPUIsolation(grpc::ServerContext*,
                                             const ::cpuiso::DestroyCPUIsolationRequest* req,
                                             ::cpuiso::DestroyCPUIsolationReponse*) {
  std::lock_guard<std::mutex> g(mu);
  destroys.push_back(req->id());
  return answer;
}

grpc::Status FakeDaemon::GetCPUIsolationInfo(grpc::ServerContext*,
                                             const ::cpuiso::GetCPUIsolationInfoRequest*,
                                             ::cpuiso::GetCPUIsolationInfoReponse* resp) {
  std::lock_guard<std::mutex> g(mu);
  // The records are filled in even when the preset status is an error.
  for (const auto& [id, cpus] : records) {
    auto* info = resp->add_isolationinfo();
    info->set_containerid(id);
    info->mutable_processer()->Add(cpus.begin(), cpus.end());
  }
  return answer;
}

void FakeDaemon::SetNoise(::cpuiso::GetCPUNoiseResponse resp) {
  std::lock_guard<std::mutex> g(mu);
  noise = std::move(resp);
}

grpc::Status FakeDaemon::GetCPUNoise(grpc::ServerContext*, const ::cpuiso::GetCPUNoiseRequest*,
                                     ::cpuiso::GetCPUNoiseResponse* resp) {
  std::lock_guard<std::mutex> g(mu);
  // As with the audit, a missing preset takes precedence over the preset status.
  if (!noise) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  *resp = *noise;
  return answer;
}

grpc::Status FakeDaemon::GetServerNodeInfo(grpc::ServerContext*,
                                           const ::nodeinfo::GetServerNodeInfoRequset*,
                                           ::nodeinfo::GetServerNodeInfoResponse* resp) {
  resp->mutable_resourceinfo()->set_node("{\"cpu\":{}}");
  // Only the status is shared; the response belongs to this call and needs no lock.
  std::lock_guard<std::mutex> g(mu);
  return answer;
}

int BindUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{.sun_family = AF_UNIX};
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Bind creates the socket file and fails if the path already exists. Closing the descriptor
  // later does not remove the file.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tarvi::testsupport
