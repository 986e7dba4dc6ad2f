// tarvi_cri_call SOCKET METHOD: makes one call of the container runtime interface on the Unix
// socket SOCKET with the request read as JSON from standard input (the messages' JSON form,
// field names in lowerCamelCase or as in the schema) and prints the response as JSON. A failed
// call prints "<code> <message>" on standard error and exits 1; a usage or input error exits 2.

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "tests/integration/cri/runtime_v1.grpc.pb.h"

namespace {

namespace pb = ::runtime::v1;
using Stub = pb::RuntimeService::Stub;
using Call = std::function<int(Stub&, const std::string&)>;

// Decodes the request, makes the call with a deadline the slowest start stays within, prints.
template <typename Req, typename Resp>
Call call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  return [method](Stub& stub, const std::string& json) {
    Req req;
    if (auto st = google::protobuf::util::JsonStringToMessage(json, &req); !st.ok()) {
      fprintf(stderr, "request: %s\n", st.ToString().c_str());
      return 2;
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    Resp resp;
    grpc::Status st = (stub.*method)(&ctx, req, &resp);
    if (!st.ok()) {
      fprintf(stderr, "%d %s\n", static_cast<int>(st.error_code()), st.error_message().c_str());
      return 1;
    }
    std::string out;
    (void)google::protobuf::util::MessageToJsonString(resp, &out);
    printf("%s\n", out.c_str());
    return 0;
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, Call> calls = {
      {"Version", call(&Stub::Version)},
      {"RunPodSandbox", call(&Stub::RunPodSandbox)},
      {"StopPodSandbox", call(&Stub::StopPodSandbox)},
      {"RemovePodSandbox", call(&Stub::RemovePodSandbox)},
      {"CreateContainer", call(&Stub::CreateContainer)},
      {"StartContainer", call(&Stub::StartContainer)},
      {"StopContainer", call(&Stub::StopContainer)},
      {"RemoveContainer", call(&Stub::RemoveContainer)},
  };
  auto it = argc == 3 ? calls.find(argv[2]) : calls.end();
  if (it == calls.end()) {
    fprintf(stderr, "usage: %s SOCKET METHOD < request.json\nmethods:", argv[0]);
    for (const auto& [name, _] : calls) fprintf(stderr, " %s", name.c_str());
    fprintf(stderr, "\n");
    return 2;
  }
  std::string json((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto channel =
      grpc::CreateChannel(std::string("unix:") + argv[1], grpc::InsecureChannelCredentials());
  auto stub = pb::RuntimeService::NewStub(channel);
  return it->second(*stub, json);
}
