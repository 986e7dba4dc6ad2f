// fault_load: drives the CPU isolation service with concurrent clients for the fault suite.
// Each client has a connection of its own and makes its share of random create, get and destroy
// calls, on IDs of its own ("own-<client>-<n>") and on IDs every client uses ("shared-<n>").
// An ID always asks for the same CPUs (idCpus below), so refusals are the daemon's conflict
// and not-found answers, never our inconsistency. Prints one JSON line with the counts.
//
//   fault_load SOCKET CLIENTS CALLS SEED

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"

namespace pb = ::cpuiso;

namespace {

constexpr int kOwnIds = 4;
constexpr int kSharedIds = 4;

struct Counts {
  std::atomic<long> ok{0};
  std::atomic<long> refused{0};    // the daemon answered with an error (a refusal, a list it
                                   // found invalid)
  std::atomic<long> transport{0};  // no answer: the daemon is gone or restarting
};

// One or two CPUs out of 1-3, fixed per ID.
std::vector<uint32_t> idCpus(const std::string& id) {
  size_t h = std::hash<std::string>{}(id);
  std::vector<uint32_t> cpus{static_cast<uint32_t>(1 + h % 3)};
  if ((h >> 8) % 2) cpus.push_back(static_cast<uint32_t>(1 + (h >> 16) % 3));
  return cpus;
}

void count(Counts& c, const grpc::Status& st) {
  if (st.ok()) {
    c.ok++;
  } else if (st.error_code() == grpc::StatusCode::UNKNOWN ||
             st.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
    c.refused++;
  } else {
    c.transport++;
  }
}

void client(const std::string& socket, int index, long calls, unsigned seed, Counts& counts) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  auto stub = pb::CPUIsoAPI::NewStub(
      grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args));
  std::mt19937 rng(seed + static_cast<unsigned>(index));
  for (long i = 0; i < calls; i++) {
    int n = static_cast<int>(rng() % (kOwnIds + kSharedIds));
    std::string id = n < kOwnIds ? "own-" + std::to_string(index) + "-" + std::to_string(n)
                                 : "shared-" + std::to_string(n - kOwnIds);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    switch (rng() % 3) {
      case 0: {
        pb::CreateCPUIsolationRequest req;
        req.mutable_isolationinfo()->set_containerid(id);
        for (uint32_t c : idCpus(id)) req.mutable_isolationinfo()->add_processer(c);
        pb::CreateCPUIsolationResponse resp;
        count(counts, stub->CreateCPUIsolation(&ctx, req, &resp));
        break;
      }
      case 1: {
        pb::GetCPUIsolationInfoRequest req;
        pb::GetCPUIsolationInfoReponse resp;
        count(counts, stub->GetCPUIsolationInfo(&ctx, req, &resp));
        break;
      }
      default: {
        pb::DestroyCPUIsolationRequest req;
        req.set_id(id);
        pb::DestroyCPUIsolationReponse resp;
        count(counts, stub->DestroyCPUIsolation(&ctx, req, &resp));
        break;
      }
    }
  }
}

bool number(const char* s, long* out) {
  auto [p, ec] = std::from_chars(s, s + strlen(s), *out);
  return ec == std::errc() && *p == '\0' && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  long clients = 0, calls = 0, seed = 0;
  if (argc != 5 || !number(argv[2], &clients) || !number(argv[3], &calls) ||
      !number(argv[4], &seed) || clients == 0) {
    fprintf(stderr, "usage: fault_load SOCKET CLIENTS CALLS SEED\n");
    return 2;
  }
  Counts counts;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (long k = 0; k < clients; k++) {
    long share = calls / clients + (k < calls % clients ? 1 : 0);
    threads.emplace_back(client, std::string(argv[1]), static_cast<int>(k), share,
                         static_cast<unsigned>(seed), std::ref(counts));
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("{\"calls\": %ld, \"ok\": %ld, \"refused\": %ld, \"transport\": %ld, \"seconds\": %.3f}\n",
         calls, counts.ok.load(), counts.refused.load(), counts.transport.load(), secs);
  return 0;
}
