#include "plugins/cpuiso/cpuiso.h"

#include <grpcpp/grpcpp.h>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"

namespace tarvi::plugins::cpuiso {
namespace {
class rpcService final : public ::cpuiso::CPUIsoAPI::Service {};
}  // namespace

Cpuiso& Cpuiso::GetInstance() {
  static Cpuiso* instance = new Cpuiso();
  return *instance;
}

Error Cpuiso::Init() { return {}; }

Error Cpuiso::Register(grpc::ServerBuilder& builder) {
  static rpcService svc;
  builder.RegisterService(&svc);
  return {};
}

void Cpuiso::StartCollect() {}
void Cpuiso::StopCollect() {}

}  // namespace tarvi::plugins::cpuiso
