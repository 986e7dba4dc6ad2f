#include "server/handshake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "utils/log.h"

namespace tarvi::server {
namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
constexpr uint8_t kFrameSettings = 0x4;
constexpr uint8_t kFlagAck = 0x1;
// The largest frame a client may send before it has seen the server's SETTINGS.
constexpr size_t kMaxFramePayload = 16384;
constexpr size_t kMaxHandshake = kClientPreface.size() + kFrameHeader + kMaxFramePayload;
// While part of a handshake sits unread the socket stays readable, so poll cannot say when the
// rest comes: such connections are looked at again after this pause instead.
constexpr std::chrono::milliseconds kLookAgain{20};

}  // namespace

Preface JudgePreface(std::string_view received) {
  size_t n = std::min(received.size(), kClientPreface.size());
  if (received.substr(0, n) != kClientPreface.substr(0, n)) return Preface::Other;
  if (received.size() < kClientPreface.size()) return Preface::Partial;
  std::string_view frame = received.substr(kClientPreface.size());
  auto byte = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
  if (frame.size() > 3 && byte(3) != kFrameSettings) return Preface::Other;
  if (frame.size() > 4 && (byte(4) & kFlagAck) != 0) return Preface::Other;
  if (frame.size() < kFrameHeader) return Preface::Partial;
  size_t length = size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2);
  if (length > kMaxFramePayload) return Preface::Other;
  return frame.size() < kFrameHeader + length ? Preface::Partial : Preface::Complete;
}

HandshakeGate::HandshakeGate(std::chrono::milliseconds timeout, HandOver handOver)
    : timeout(timeout), handOver(std::move(handOver)) {}

HandshakeGate::~HandshakeGate() {
  for (const waiting& w : conns) ::close(w.fd);
}

bool HandshakeGate::ready(waiting& w) {
  char buf[kMaxHandshake];
  ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  // A closed or failed connection goes on too: the RPC server cleans it up as it always has.
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (n == 0) return true;
  w.seen = static_cast<size_t>(n);
  return JudgePreface(std::string_view(buf, w.seen)) != Preface::Partial;
}

void HandshakeGate::Add(int fd, Clock::time_point now) {
  waiting w{.fd = fd, .deadline = now + timeout, .seen = 0};
  // A client usually sends its whole handshake with its first write: no wait then.
  if (ready(w)) {
    handOver(fd);
    return;
  }
  conns.push_back(w);
}

void HandshakeGate::Watch(std::vector<pollfd>& fds) const {
  for (const waiting& w : conns) {
    short events = w.seen == 0 ? POLLIN | POLLRDHUP : POLLRDHUP;
    fds.push_back({.fd = w.fd, .events = events});
  }
}

int HandshakeGate::WakeInMs(Clock::time_point now) const {
  if (conns.empty()) return -1;
  Clock::time_point next = Clock::time_point::max();
  for (const waiting& w : conns) {
    next = std::min(next, w.deadline);
    if (w.seen > 0) next = std::min(next, now + kLookAgain);
  }
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void HandshakeGate::Check(std::span<const pollfd> polled, Clock::time_point now) {
  size_t keep = 0;
  for (size_t i = 0; i < conns.size(); i++) {
    waiting w = conns[i];
    short revents = i < polled.size() ? polled[i].revents : 0;
    bool shutDown = (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    if ((revents != 0 || w.seen > 0) && (ready(w) || shutDown)) {
      handOver(w.fd);
      continue;
    }
    if (now >= w.deadline) {
      ::close(w.fd);
      log::Debugf("closed a connection that sent %zu bytes and no HTTP/2 handshake in %lld ms",
                  w.seen, static_cast<long long>(timeout.count()));
      continue;
    }
    conns[keep++] = w;
  }
  conns.resize(keep);
}

}  // namespace tarvi::server
