#include "plugins/nodeinfo/nodeinfo.h"

#include <grpcpp/grpcpp.h>

#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"

namespace tarvi::plugins::nodeinfo {
namespace {
class rpcService final : public ::nodeinfo::NodeInfoAPI::Service {};
}  // namespace

Nodeinfo& Nodeinfo::GetInstance() {
  static Nodeinfo* instance = new Nodeinfo();
  return *instance;
}

Error Nodeinfo::Init() { return {}; }

Error Nodeinfo::Register(grpc::ServerBuilder& builder) {
  static rpcService svc;
  builder.RegisterService(&svc);
  return {};
}

}  // namespace tarvi::plugins::nodeinfo
