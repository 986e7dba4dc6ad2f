// cpuiso_call: calls the CPUIsoAPI service directly through the generated stubs, for the
// end-to-end tests. Prints "code=<n> msg=<text>" and, for get, one line "<id>: <cpus...>" per
// record. Exit status 0 when the call succeeded, 1 when it failed, 2 on bad usage.
//
//   cpuiso_call [-s socket] create <id> [cpu...]
//   cpuiso_call [-s socket] create-repeat <id> <cpu> <count>   (one CPU named count times)
//   cpuiso_call [-s socket] create-noinfo
//   cpuiso_call [-s socket] destroy <id>
//   cpuiso_call [-s socket] get

#include <grpcpp/grpcpp.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"

namespace pb = ::cpuiso;

namespace {

int usage() {
  fprintf(
      stderr,
      "usage: cpuiso_call [-s socket] create <id> [cpu...] | create-repeat <id> <cpu> <count> | "
      "create-noinfo | destroy <id> | get\n");
  return 2;
}

int report(const grpc::Status& st) {
  printf("code=%d msg=%s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
  return st.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = "/run/tarvicd/tarvicd.sock";
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "-s") {
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  auto channel = grpc::CreateChannel("unix://" + socket, grpc::InsecureChannelCredentials());
  auto stub = pb::CPUIsoAPI::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));

  const std::string& cmd = args[0];
  if (cmd == "create" && args.size() >= 2) {
    pb::CreateCPUIsolationRequest req;
    req.mutable_isolationinfo()->set_containerid(args[1]);
    for (size_t i = 2; i < args.size(); i++) {
      uint32_t c = 0;
      auto [p, ec] = std::from_chars(args[i].data(), args[i].data() + args[i].size(), c);
      if (ec != std::errc() || p != args[i].data() + args[i].size()) return usage();
      req.mutable_isolationinfo()->add_processer(c);
    }
    pb::CreateCPUIsolationResponse resp;
    return report(stub->CreateCPUIsolation(&ctx, req, &resp));
  }
  if (cmd == "create-repeat" && args.size() == 4) {
    uint32_t cpu = 0, count = 0;
    auto [p1, e1] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), cpu);
    auto [p2, e2] = std::from_chars(args[3].data(), args[3].data() + args[3].size(), count);
    if (e1 != std::errc() || e2 != std::errc()) return usage();
    pb::CreateCPUIsolationRequest req;
    req.mutable_isolationinfo()->set_containerid(args[1]);
    req.mutable_isolationinfo()->mutable_processer()->Resize(static_cast<int>(count), cpu);
    pb::CreateCPUIsolationResponse resp;
    return report(stub->CreateCPUIsolation(&ctx, req, &resp));
  }
  if (cmd == "create-noinfo" && args.size() == 1) {
    pb::CreateCPUIsolationRequest req;
    pb::CreateCPUIsolationResponse resp;
    return report(stub->CreateCPUIsolation(&ctx, req, &resp));
  }
  if (cmd == "destroy" && args.size() == 2) {
    pb::DestroyCPUIsolationRequest req;
    req.set_id(args[1]);
    pb::DestroyCPUIsolationReponse resp;
    return report(stub->DestroyCPUIsolation(&ctx, req, &resp));
  }
  if (cmd == "get" && args.size() == 1) {
    pb::GetCPUIsolationInfoRequest req;
    pb::GetCPUIsolationInfoReponse resp;
    int rc = report(stub->GetCPUIsolationInfo(&ctx, req, &resp));
    for (const auto& info : resp.isolationinfo()) {
      printf("%s:", info.containerid().c_str());
      for (uint32_t c : info.processer()) printf(" %u", c);
      printf("\n");
    }
    return rc;
  }
  return usage();
}
