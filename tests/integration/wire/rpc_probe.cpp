// tarvi_rpc_probe TARGET METHOD: calls one method of the daemon with an empty request and prints
// "<code> <message>" (code 0 when the call succeeded). TARGET is a gRPC target such as
// unix:/run/tarvicd/tarvicd.sock or 127.0.0.1:7000; METHOD is create, get, destroy or nodeinfo.
// Exits 2 on a usage error, 0 otherwise.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TARGET create|get|destroy|nodeinfo\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  std::string method = argv[2];
  grpc::Status st;
  if (method == "nodeinfo") {
    ::nodeinfo::GetServerNodeInfoResponse resp;
    st = ::nodeinfo::NodeInfoAPI::NewStub(channel)->GetServerNodeInfo(&ctx, {}, &resp);
  } else {
    auto stub = ::cpuiso::CPUIsoAPI::NewStub(channel);
    if (method == "create") {
      ::cpuiso::CreateCPUIsolationResponse resp;
      st = stub->CreateCPUIsolation(&ctx, {}, &resp);
    } else if (method == "get") {
      ::cpuiso::GetCPUIsolationInfoReponse resp;
      st = stub->GetCPUIsolationInfo(&ctx, {}, &resp);
    } else if (method == "destroy") {
      ::cpuiso::DestroyCPUIsolationReponse resp;
      st = stub->DestroyCPUIsolation(&ctx, {}, &resp);
    } else {
      fprintf(stderr, "unknown method %s\n", method.c_str());
      return 2;
    }
  }
  printf("%d %s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
  return 0;
}
