/*
 * Turns the daemon's gRPC services into plain C++ calls that return Error or Result. Dial first
 * waits for the socket to answer and then builds a Client, which opens its channel only when the
 * first call needs a stub. A create also passes its CPU text through local checks before anything
 * is sent. Daemon calls take a stub from the shared channel, apply the caller's deadline and pass
 * a failed status through RPCError, except that the noise and audit queries read UNIMPLEMENTED as
 * no answer. Once Close has set the closed flag, no stub can be had and calls end with
 * kErrClosing.
 */
#include "client/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/status.h"
#include "client/cpu_list.h"
#include "client/dial.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tarvi::client {
namespace {

// Written in the form RPCError produces, so callers see a closed client the same way as a call
// that failed with Canceled.
const Error kErrClosing("rpc error: code = Canceled desc = grpc: the client connection is closing");

// Without a deadline the ClientContext is left alone, and gRPC then sets no time limit. Each call
// makes its own ClientContext, because gRPC does not allow one to be reused for another call.
void applyContext(grpc::ClientContext& rpc, const Context& ctx) {
  if (ctx.deadline) rpc.set_deadline(*ctx.deadline);
}

}  // namespace

// The code name comes from the API's table, with the number as fallback. Only the exact text
// "Deadline Exceeded" under DEADLINE_EXCEEDED is reworded; another message with that code, such as
// one the daemon wrote itself, passes through unchanged.
Error RPCError(const grpc::Status& status) {
  const char* name = api::StatusCodeName(static_cast<int>(status.error_code()));
  std::string code = name ? name : Sprintf("Code(%d)", static_cast<int>(status.error_code()));
  std::string desc = status.error_message();
  // A call that ran out of time reads the same as a dial that did.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && desc == "Deadline Exceeded") {
    desc = "context deadline exceeded";
  }
  return Error::Format("rpc error: code = %s desc = %s", code.c_str(), desc.c_str());
}

Result<std::unique_ptr<Client>> New(const std::string& address) {
  return Dial(address, kDialLimit);
}

Result<std::unique_ptr<Client>> Dial(const std::string& address, std::chrono::milliseconds limit,
                                     const Roots& roots) {
  // Waiting comes first because constructing the Client connects to nothing. Without it, a dead
  // socket would show up only at the first call.
  if (Error err = WaitReady(address, limit); err) return err;
  return std::make_unique<Client>(address, roots);
}

Client::Client(std::shared_ptr<grpc::Channel> conn, Roots roots)
    : conn(std::move(conn)), roots(std::move(roots)) {
  // Uses up the once flag, since this client already has its channel. Otherwise the first
  // channel() would run OpenChannel on the empty address and replace the conn passed in.
  std::call_once(opened, [] {});
}

Client::Client(std::string address, Roots roots)
    : address(std::move(address)), roots(std::move(roots)) {}

// The closed check precedes the open, so a client closed before its first call never opens a
// channel. call_once lets several threads make the first call together: one opens, the others wait
// and then see the finished conn. The returned shared_ptr keeps the channel alive for the stub
// made from it.
std::shared_ptr<grpc::Channel> Client::channel() const {
  if (closed) return nullptr;
  std::call_once(opened, [this] { conn = OpenChannel(address); });
  return conn;
}

Error Client::Close() {
  // The exchange lets exactly one Close succeed; a second one gets kErrClosing and leaves conn
  // alone.
  if (closed.exchange(true)) return kErrClosing;
  // Callers do not close while calls are under way; the channel goes with its last stub.
  conn.reset();
  return {};
}

std::unique_ptr<::cpuiso::CPUIsoAPI::Stub> Client::CPUIsolationService() const {
  auto c = channel();
  return c ? ::cpuiso::CPUIsoAPI::NewStub(c) : nullptr;
}

std::unique_ptr<::nodeinfo::NodeInfoAPI::Stub> Client::NodeInfoService() const {
  auto c = channel();
  return c ? ::nodeinfo::NodeInfoAPI::NewStub(c) : nullptr;
}

// The order of checks decides which error the caller sees. Availability is tested first, then the
// text is parsed, and CPU 0 is looked for last in the parsed numbers. With CPUs 0-7 available, "8"
// stops at the first check, while "0-3" passes the first two and fails with "Contain 0 core".
// Order and duplicates survive, so "1-3,2" yields 1, 2, 3, 2.
Result<std::vector<uint32_t>> Client::checkedList(const std::string& cpus) {
  if (Error err = checkCoresAvailable(roots, cpus); err) return err;
  Result<std::vector<uint32_t>> list = cvtCPUStr(cpus);
  if (!list.Ok()) return list.Err();
  if (isContainZeroCPU(list.Value())) {
    log::Errorf("Quarantine CPU cannot contain 0 core");
    return Error("Contain 0 core");
  }
  return list;
}

Error Client::CreateCPUIsolation(const Context& ctx, const std::string& containerId,
                                 const std::string& cpus) {
  return create(ctx, containerId, cpus, std::nullopt);
}

Error Client::CreateCheckedCPUIsolation(const Context& ctx, const std::string& containerId,
                                        const std::string& cpus, bool manual) {
  return create(ctx, containerId, cpus, manual);
}

// `manual` has three states: nullopt selects the plain create, while false and true both select
// the checked one and are sent along. The list is checked before a stub is asked for, so a bad
// list is reported as such even on a closed client.
Error Client::create(const Context& ctx, const std::string& containerId, const std::string& cpus,
                     std::optional<bool> manual) {
  Result<std::vector<uint32_t>> list = checkedList(cpus);
  if (!list.Ok()) return list.Err();
  log::Infof("cmd:create isolation %s for %s", FormatList(list.Value()).c_str(),
             containerId.c_str());
  auto stub = CPUIsolationService();
  if (!stub) return kErrClosing;
  ::cpuiso::IsolationInfo info;
  info.set_containerid(containerId);
  for (uint32_t cpu : list.Value()) info.add_processer(cpu);
  grpc::ClientContext rpc;
  applyContext(rpc, ctx);
  grpc::Status st;
  // Only one branch runs, so each may move `info` into its own request.
  if (manual) {
    ::cpuiso::CreateCheckedCPUIsolationRequest req;
    *req.mutable_isolationinfo() = std::move(info);
    req.set_manual(*manual);
    ::cpuiso::CreateCheckedCPUIsolationResponse resp;
    st = stub->CreateCheckedCPUIsolation(&rpc, req, &resp);
  } else {
    ::cpuiso::CreateCPUIsolationRequest req;
    *req.mutable_isolationinfo() = std::move(info);
    ::cpuiso::CreateCPUIsolationResponse resp;
    st = stub->CreateCPUIsolation(&rpc, req, &resp);
  }
  if (!st.ok()) return RPCError(st);
  log::Infof("create isolation success!");
  return {};
}

Error Client::DestroyCPUIsolation(const Context& ctx, const std::string& containerId) {
  log::Infof("cmd:going to destroy isolation %s", containerId.c_str());
  auto stub = CPUIsolationService();
  if (!stub) return kErrClosing;
  ::cpuiso::DestroyCPUIsolationRequest req;
  req.set_id(containerId);
  ::cpuiso::DestroyCPUIsolationReponse resp;
  grpc::ClientContext rpc;
  applyContext(rpc, ctx);
  if (grpc::Status st = stub->DestroyCPUIsolation(&rpc, req, &resp); !st.ok()) return RPCError(st);
  log::Infof("destroy isolation %s success", containerId.c_str());
  return {};
}

Result<std::string> Client::GetServerNodeInfo(const Context& ctx) {
  auto stub = NodeInfoService();
  // Starting from the closing error lets a missing stub and a failed RPC share the log line and
  // return below.
  Error err = kErrClosing;
  ::nodeinfo::GetServerNodeInfoResponse resp;
  if (stub) {
    ::nodeinfo::GetServerNodeInfoRequset req;
    grpc::ClientContext rpc;
    applyContext(rpc, ctx);
    grpc::Status st = stub->GetServerNodeInfo(&rpc, req, &resp);
    err = st.ok() ? Error() : RPCError(st);
  }
  if (err) {
    log::Infof("get server node info failed");
    return err;
  }
  return resp.resourceinfo().node();
}

Result<std::vector<IsolationRecord>> Client::GetCPUIsolationInfo(const Context& ctx) {
  auto stub = CPUIsolationService();
  if (!stub) return kErrClosing;
  ::cpuiso::GetCPUIsolationInfoRequest req;
  ::cpuiso::GetCPUIsolationInfoReponse resp;
  grpc::ClientContext rpc;
  applyContext(rpc, ctx);
  if (grpc::Status st = stub->GetCPUIsolationInfo(&rpc, req, &resp); !st.ok()) return RPCError(st);
  std::vector<IsolationRecord> out;
  for (const auto& info : resp.isolationinfo()) {
    // The CPUs are copied out because the response message dies with this function.
    out.push_back({info.containerid(), {info.processer().begin(), info.processer().end()}});
  }
  return out;
}

Result<std::optional<std::vector<CpuNoise>>> Client::GetCPUNoise(const Context& ctx) {
  auto stub = CPUIsolationService();
  if (!stub) return kErrClosing;
  ::cpuiso::GetCPUNoiseRequest req;
  ::cpuiso::GetCPUNoiseResponse resp;
  grpc::ClientContext rpc;
  applyContext(rpc, ctx);
  grpc::Status st = stub->GetCPUNoise(&rpc, req, &resp);
  // A daemon without this method answers UNIMPLEMENTED, which here means "no noise data" and not a
  // failure. It has to be tested before the general status check, which would turn it into an
  // error.
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    return std::optional<std::vector<CpuNoise>>();
  }
  if (!st.ok()) return RPCError(st);
  // Keeps "does not count" apart from "counted, but no CPU is isolated": the first gives nullopt,
  // the second an empty vector.
  if (!resp.counted()) return std::optional<std::vector<CpuNoise>>();
  std::vector<CpuNoise> out;
  for (const auto& n : resp.cpus()) {
    CpuNoise c{.cpu = n.cpu(),
               .containerId = n.containerid(),
               .elapsedNs = n.elapsedns(),
               .irqs = n.irqs(),
               .softirqs = n.softirqs()};
    // The slots are addressed through NoiseKindIndex, so readers of the arrays must use the same
    // function and not assume an order.
    c.switches[NoiseKindIndex(NoiseKind::Container)] = n.containerswitches();
    c.switches[NoiseKindIndex(NoiseKind::Kthread)] = n.kthreadswitches();
    c.switches[NoiseKindIndex(NoiseKind::Other)] = n.otherswitches();
    c.switches[NoiseKindIndex(NoiseKind::Unseen)] = n.unseenswitches();
    c.nanos[NoiseKindIndex(NoiseKind::Container)] = n.containerns();
    c.nanos[NoiseKindIndex(NoiseKind::Kthread)] = n.kthreadns();
    c.nanos[NoiseKindIndex(NoiseKind::Other)] = n.otherns();
    c.nanos[NoiseKindIndex(NoiseKind::Unseen)] = n.unseenns();
    out.push_back(std::move(c));
  }
  return std::optional<std::vector<CpuNoise>>(std::move(out));
}

Result<std::optional<IsolationAudit>> Client::GetCPUIsolationAudit(const Context& ctx) {
  auto stub = CPUIsolationService();
  if (!stub) return kErrClosing;
  ::cpuiso::GetCPUIsolationAuditRequest req;
  ::cpuiso::GetCPUIsolationAuditResponse resp;
  grpc::ClientContext rpc;
  applyContext(rpc, ctx);
  grpc::Status st = stub->GetCPUIsolationAudit(&rpc, req, &resp);
  // As with the noise query, this must come before the st.ok() test so that an older daemon gives
  // nullopt instead of an error.
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    return std::optional<IsolationAudit>();
  }
  if (!st.ok()) return RPCError(st);
  IsolationAudit audit{.manual = {resp.manual().begin(), resp.manual().end()}};
  for (const auto& u : resp.unisolated()) {
    audit.unisolated.push_back({.containerId = u.containerid(), .asked = u.asked()});
  }
  for (const auto& s : resp.strangers()) {
    audit.strangers.push_back({.pid = s.pid(),
                               .tid = s.tid(),
                               .comm = s.comm(),
                               .cpus = {s.cpus().begin(), s.cpus().end()},
                               .containerId = s.containerid(),
                               .cgroup = s.cgroup()});
  }
  return std::optional<IsolationAudit>(std::move(audit));
}

}  // namespace tarvi::client
