#include "client/dial.h"

#include <fcntl.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kPrefix[] = "unix://";
// The client connection preface followed by an empty SETTINGS frame.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
constexpr size_t kPrefaceLen = sizeof kPreface - 1;
constexpr uint8_t kFrameSettings = 0x4;
constexpr uint8_t kFlagAck = 0x1;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A non-blocking connect; on failure returns -1 with errno set.
int connectUnix(const std::string& path) {
  sockaddr_un addr{.sun_family = AF_UNIX};
  if (path.size() >= sizeof addr.sun_path) {
    errno = EINVAL;
    return -1;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

Error waitFd(int fd, short events, Clock::time_point deadline) {
  pollfd p{.fd = fd, .events = events};
  for (;;) {
    int n = poll(&p, 1, remainingMs(deadline));
    if (n > 0) return {};
    if (n == 0) return Error("timeout waiting for server preface");
    if (errno != EINTR) return Error("poll: " + ErrnoText(errno));
  }
}

// The back-off before attempt `retries` + 1, as the RPC framework computes it.
milliseconds backoff(int retries) {
  if (retries == 0) return milliseconds(1000);
  double d = 1000;
  for (; d < kMaxBackoff.count() && retries > 0; retries--) d *= 1.6;
  d = std::min<double>(d, kMaxBackoff.count());
  static thread_local std::mt19937 rng{std::random_device{}()};
  d *= 1 + 0.2 * std::uniform_real_distribution<double>(-1, 1)(rng);
  return milliseconds(static_cast<long long>(d));
}

// The socket path as the path of a "unix:" target: the framework reads the target as a URI, so
// every byte outside the unreserved set and "/" is percent-encoded and the path stays literal.
std::string targetPath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

result dialer(const std::string& address, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string path = address;
  if (path.rfind(kPrefix, 0) == 0) path = path.substr(sizeof kPrefix - 1);
  for (;;) {
    int fd = connectUnix(path);
    if (fd >= 0) return {.c = fd};
    if (errno != ENOENT) {
      return {.err = Error("dial unix " + path + ": connect: " + ErrnoText(errno)),
              .denied = errno == EACCES || errno == EPERM};
    }
    // The daemon may be about to create its socket: look again shortly.
    auto next = Clock::now() + kMissingSocketPoll;
    if (next >= deadline) {
      std::this_thread::sleep_until(deadline);
      return {.err = Error::Format("timeout dial %s", address.c_str())};
    }
    std::this_thread::sleep_until(next);
  }
}

Error awaitServerPreface(int fd, Clock::time_point deadline) {
  for (size_t off = 0; off < kPrefaceLen;) {
    ssize_t n = send(fd, kPreface + off, kPrefaceLen - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      if (Error err = waitFd(fd, POLLOUT, deadline); err) return err;
    } else if (errno != EINTR) {
      return Error("write: " + ErrnoText(errno));
    }
  }
  uint8_t header[9];
  for (size_t off = 0; off < sizeof header;) {
    ssize_t n = recv(fd, header + off, sizeof header - off, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n == 0) {
      return Error("connection closed before server preface received");
    } else if (errno == EAGAIN) {
      if (Error err = waitFd(fd, POLLIN, deadline); err) return err;
    } else if (errno != EINTR) {
      return Error("read: " + ErrnoText(errno));
    }
  }
  if (header[3] != kFrameSettings || (header[4] & kFlagAck) != 0) {
    return Error("first frame received is not a settings frame");
  }
  return {};
}

Error WaitReady(const std::string& address, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  const std::string target = kPrefix + address;
  for (int retries = 0;; retries++) {
    milliseconds wait = backoff(retries);
    auto attemptDeadline = std::min(deadline, Clock::now() + std::max(kMinConnectTimeout, wait));
    result r =
        dialer(target, std::chrono::duration_cast<milliseconds>(attemptDeadline - Clock::now()));
    if (r.denied) {
      // Our rights will not change while we wait: say so now rather than after a minute.
      return Error::Format("failed to dial %s: permission denied", GoQuote(address).c_str());
    }
    if (r.c >= 0) {
      // Ready as the framework counts it: the daemon has sent its HTTP/2 settings.
      Error err = awaitServerPreface(r.c, attemptDeadline);
      close(r.c);
      if (!err) return {};
    }
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + wait));
    if (Clock::now() >= deadline) {
      return Error::Format("failed to dial %s: context deadline exceeded",
                           GoQuote(address).c_str());
    }
  }
}

std::shared_ptr<grpc::Channel> OpenChannel(const std::string& address) {
  grpc::ChannelArguments args;
  // The first delay (1 s), the growth (1.6), the jitter (0.2) and the 20-second minimum per
  // attempt are the framework's defaults; only the cap is ours.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxBackoff.count()));
  return grpc::CreateCustomChannel("unix:" + targetPath(address), grpc::InsecureChannelCredentials(),
                                   args);
}

}  // namespace tarvi::client
