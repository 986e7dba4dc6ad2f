#include "plugins/cpuiso/rpc.h"

#include <grpcpp/grpcpp.h>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "plugins/cpuiso/cpuiso.h"

namespace tarvi::plugins::cpuiso {
namespace {

namespace pb = ::cpuiso;

grpc::Status toStatus(const Error& err) {
  return err ? grpc::Status(grpc::StatusCode::UNKNOWN, err.Message()) : grpc::Status::OK;
}

class rpcService final : public pb::CPUIsoAPI::Service {
 public:
  explicit rpcService(Cpuiso& plugin) : plugin(plugin) {}

  grpc::Status CreateCPUIsolation(grpc::ServerContext*, const pb::CreateCPUIsolationRequest* req,
                                  pb::CreateCPUIsolationResponse*) override {
    std::optional<isoItem> item;
    if (req->has_isolationinfo()) {
      const pb::IsolationInfo& info = req->isolationinfo();
      item = isoItem{info.containerid(), {info.processer().begin(), info.processer().end()}};
    }
    return toStatus(plugin.CreateCPUIsolation(item));
  }

  grpc::Status GetCPUIsolationInfo(grpc::ServerContext*, const pb::GetCPUIsolationInfoRequest*,
                                   pb::GetCPUIsolationInfoReponse* resp) override {
    for (const isoItem& item : plugin.GetCPUIsolationInfo()) {
      pb::IsolationInfo* info = resp->add_isolationinfo();
      info->set_containerid(item.UserID);
      info->mutable_processer()->Add(item.CPUList.begin(), item.CPUList.end());
    }
    return grpc::Status::OK;
  }

  grpc::Status DestroyCPUIsolation(grpc::ServerContext*, const pb::DestroyCPUIsolationRequest* req,
                                   pb::DestroyCPUIsolationReponse*) override {
    return toStatus(plugin.DestroyCPUIsolation(req->id()));
  }

 private:
  Cpuiso& plugin;
};

}  // namespace

std::unique_ptr<grpc::Service> NewRPCService(Cpuiso& plugin) {
  return std::make_unique<rpcService>(plugin);
}

}  // namespace tarvi::plugins::cpuiso
