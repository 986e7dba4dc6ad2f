#include "client/dial.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "utils/text.h"

namespace tarvi::client {
namespace {

bool socketMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> DialBlocking(const std::string& address,
                                                    std::chrono::milliseconds limit) {
  grpc::ChannelArguments args;
  // The first delay (1 s), the growth (1.6), the jitter (0.2) and the 20-second minimum per
  // attempt are the framework's defaults; only the cap is ours.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  auto conn =
      grpc::CreateCustomChannel("unix:" + address, grpc::InsecureChannelCredentials(), args);
  auto deadline = std::chrono::system_clock::now() + limit;
  // The framework backs off after any failed attempt, a missing socket file included. A daemon
  // that is just starting creates its socket any moment, so once a missing file shows up the
  // back-off is cut short. The first failure counts as "missing": it may have been one.
  bool wasMissing = true;
  for (;;) {
    grpc_connectivity_state state = conn->GetState(true);
    if (state == GRPC_CHANNEL_READY) return conn;
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return Error::Format("failed to dial %s: context deadline exceeded",
                           GoQuote(address).c_str());
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      bool missing = socketMissing(address);
      if (wasMissing && !missing) grpc::experimental::ChannelResetConnectionBackoff(conn.get());
      wasMissing = missing;
    }
    conn->WaitForStateChange(state, std::min(deadline, now + kMissingSocketPoll));
  }
}

}  // namespace tarvi::client
