/*
 * Translates between the CPUIsoAPI messages and the plugin: requests become isoItem values or
 * plain arguments, and results are copied field by field into the response. The handlers keep no
 * state and take no lock. gRPC may run several of them at once, so guarding shared data is left to
 * the plugin.
 */
#include "plugins/cpuiso/rpc.h"

#include <grpcpp/grpcpp.h>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "plugins/cpuiso/cpuiso.h"
#include "utils/noise_kinds.h"
#include "utils/peer.h"

namespace tarvi::plugins::cpuiso {
namespace {

namespace pb = ::cpuiso;

// An Error that holds no failure tests false and becomes OK.
grpc::Status toStatus(const Error& err) {
  return err ? grpc::Status(grpc::StatusCode::UNKNOWN, err.Message()) : grpc::Status::OK;
}

// A CPU list no caller may send is the caller's fault; every other failure keeps its status.
grpc::Status toStatus(const Cpuiso::Created& created) {
  // Has to be tested first, because the overload for Error would report the same failure as
  // UNKNOWN.
  if (created.invalid)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, created.err.Message());
  return toStatus(created.err);
}

class rpcService final : public pb::CPUIsoAPI::Service {
 public:
  explicit rpcService(Cpuiso& plugin) : plugin(plugin) {}

  grpc::Status CreateCPUIsolation(grpc::ServerContext* ctx,
                                  const pb::CreateCPUIsolationRequest* req,
                                  pb::CreateCPUIsolationResponse*) override {
    // Stays empty when the request carries no isolationinfo. The generated getter would return a
    // default message in that case, and the plugin could not tell a missing message from one with
    // an empty ID and no CPUs.
    std::optional<isoItem> item;
    if (req->has_isolationinfo()) {
      const pb::IsolationInfo& info = req->isolationinfo();
      // The CPU numbers are copied as sent, with order and duplicates kept; judging them is the
      // plugin's job.
      item = isoItem{info.containerid(), {info.processer().begin(), info.processer().end()}};
    }
    return toStatus(plugin.Create(item, DescribeRpcPeer(ctx->peer())));
  }

  grpc::Status CreateCheckedCPUIsolation(grpc::ServerContext* ctx,
                                         const pb::CreateCheckedCPUIsolationRequest* req,
                                         pb::CreateCheckedCPUIsolationResponse*) override {
    std::optional<isoItem> item;
    if (req->has_isolationinfo()) {
      const pb::IsolationInfo& info = req->isolationinfo();
      item = isoItem{info.containerid(), {info.processer().begin(), info.processer().end()}};
    }
    // Without manual, a container that no runtime root holds is refused; with it, the record is
    // kept by hand and the sweep leaves it alone.
    return toStatus(plugin.CreateChecked(item, req->manual(), DescribeRpcPeer(ctx->peer())));
  }

  grpc::Status GetCPUIsolationAudit(grpc::ServerContext*, const pb::GetCPUIsolationAuditRequest*,
                                    pb::GetCPUIsolationAuditResponse* resp) override {
    // The three lists come from separate calls, so they are not one snapshot: a create or destroy
    // may fall between them.
    for (const std::string& id : plugin.ManualIds()) resp->add_manual(id);
    // This is the list stored by the last audit, not a fresh scan.
    for (const Unisolated& u : plugin.UnisolatedContainers()) {
      pb::UnisolatedContainer* c = resp->add_unisolated();
      c->set_containerid(u.id);
      c->set_asked(u.asked);
    }
    for (const enforce::Stranger& s : plugin.Strangers()) {
      pb::Stranger* out = resp->add_strangers();
      out->set_pid(s.pid);
      out->set_tid(s.tid);
      out->set_comm(s.comm);
      // The stranger's CPUs are held as a mask, which is unpacked into numbers: bits 2 and 5
      // become the entries 2 and 5.
      for (uint32_t c : cpus::ListOf(s.cpus)) out->add_cpus(c);
      out->set_containerid(s.holder);
      out->set_cgroup(s.cgroup);
    }
    return grpc::Status::OK;
  }

  grpc::Status GetCPUIsolationInfo(grpc::ServerContext*, const pb::GetCPUIsolationInfoRequest*,
                                   pb::GetCPUIsolationInfoReponse* resp) override {
    for (const isoItem& item : plugin.GetCPUIsolationInfo()) {
      pb::IsolationInfo* info = resp->add_isolationinfo();
      info->set_containerid(item.UserID);
      // A record with an empty CPU list is still reported, with no processors.
      info->mutable_processer()->Add(item.CPUList.begin(), item.CPUList.end());
    }
    return grpc::Status::OK;
  }

  grpc::Status DestroyCPUIsolation(grpc::ServerContext*, const pb::DestroyCPUIsolationRequest* req,
                                   pb::DestroyCPUIsolationReponse*) override {
    return toStatus(plugin.DestroyCPUIsolation(req->id()));
  }

  grpc::Status GetCPUNoise(grpc::ServerContext*, const pb::GetCPUNoiseRequest*,
                           pb::GetCPUNoiseResponse* resp) override {
    Result<std::optional<std::vector<noise::CpuSince>>> r = plugin.GetCPUNoise();
    // Must come before any use of r.Value(), which is there only on success.
    if (!r.Ok()) return toStatus(r.Err());
    // Tells "not counted" from "counted, but no CPUs to show", as both leave the cpus list empty.
    resp->set_counted(r.Value().has_value());
    for (const noise::CpuSince& c : r.Value().value_or(std::vector<noise::CpuSince>{})) {
      pb::CPUNoise* n = resp->add_cpus();
      const noise::Figures& f = c.figures;
      n->set_cpu(c.cpu);
      n->set_containerid(c.holder);
      n->set_elapsedns(c.elapsedNs);
      // Switches and nanoseconds are both indexed by kind, so a new kind needs a field from each
      // array here. Interrupt counts are not split by kind.
      n->set_containerswitches(f.switches[NoiseKindIndex(NoiseKind::Container)]);
      n->set_kthreadswitches(f.switches[NoiseKindIndex(NoiseKind::Kthread)]);
      n->set_otherswitches(f.switches[NoiseKindIndex(NoiseKind::Other)]);
      n->set_unseenswitches(f.switches[NoiseKindIndex(NoiseKind::Unseen)]);
      n->set_containerns(f.nanos[NoiseKindIndex(NoiseKind::Container)]);
      n->set_kthreadns(f.nanos[NoiseKindIndex(NoiseKind::Kthread)]);
      n->set_otherns(f.nanos[NoiseKindIndex(NoiseKind::Other)]);
      n->set_unseenns(f.nanos[NoiseKindIndex(NoiseKind::Unseen)]);
      n->set_irqs(f.irqs);
      n->set_softirqs(f.softirqs);
    }
    return grpc::Status::OK;
  }

 private:
  Cpuiso& plugin;
};

}  // namespace

// The header only forward-declares grpc::Service, so code that destroys the returned pointer must
// include the gRPC headers itself.
std::unique_ptr<grpc::Service> NewRPCService(Cpuiso& plugin) {
  return std::make_unique<rpcService>(plugin);
}

}  // namespace tarvi::plugins::cpuiso
