#include "server/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarvi::server {
namespace {

using namespace std::chrono_literals;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A frame header: 24-bit length, type, flags, stream 0.
std::string header(size_t length, uint8_t type, uint8_t flags = 0) {
  return std::string{static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length), static_cast<char>(type), static_cast<char>(flags),
                     0, 0, 0, 0};
}

TEST(JudgePrefaceTest, Table) {
  struct Row {
    const char* name;
    std::string received;
    Preface want;
  };
  const std::string settings = header(0, 4);
  const std::string sixBytes = header(6, 4) + std::string("\0\3\0\0\0\x64", 6);
  const Row rows[] = {
      {.name = "nothing yet", .received = "", .want = Preface::Partial},
      {.name = "half the preface", .received = "PRI * HTTP/2.0\r\n", .want = Preface::Partial},
      {.name = "the preface alone", .received = kPreface, .want = Preface::Partial},
      {.name = "part of the frame header", .received = kPreface + settings.substr(0, 5),
       .want = Preface::Partial},
      {.name = "empty settings", .received = kPreface + settings, .want = Preface::Complete},
      {.name = "settings and a request after them",
       .received = kPreface + sixBytes + header(10, 1), .want = Preface::Complete},
      {.name = "settings without all their values",
       .received = kPreface + sixBytes.substr(0, 12), .want = Preface::Partial},
      {.name = "HTTP/1.1", .received = "GET / HTTP/1.1\r\n", .want = Preface::Other},
      {.name = "wrong byte in the preface", .received = "PRI * HTTP/2.1", .want = Preface::Other},
      {.name = "another frame first", .received = kPreface + header(4, 8).substr(0, 4),
       .want = Preface::Other},
      {.name = "a settings acknowledgement first", .received = kPreface + header(0, 4, 1),
       .want = Preface::Other},
      {.name = "settings larger than a first frame may be",
       .received = kPreface + header(16390, 4), .want = Preface::Other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(JudgePreface(row.received), row.want);
  }
}

// A gate over socket pairs: the test writes as the client, the gate judges the server's end.
class HandshakeGateTest : public ::testing::Test {
 protected:
  // A connected pair; returns the client end, the server end goes to the gate at `t0`.
  int connect() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    clients.push_back(sv[0]);
    servers.push_back(sv[1]);
    return sv[0];
  }
  void send(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Polls what the gate watches (without waiting) and lets it check at `now`.
  void check(HandshakeGate::Clock::time_point now) {
    std::vector<pollfd> fds;
    gate.Watch(fds);
    ASSERT_GE(::poll(fds.data(), fds.size(), 0), 0);
    gate.Check(fds, now);
  }
  // True when the server end of `client` was closed by the gate (a reset when it held unread
  // bytes).
  bool closed(int client) {
    char c;
    ssize_t n = ::read(client, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void TearDown() override {
    for (int fd : clients) ::close(fd);
    for (int fd : handed) ::close(fd);
  }

  const HandshakeGate::Clock::time_point t0 = HandshakeGate::Clock::now();
  std::vector<int> clients, servers, handed;
  HandshakeGate gate{100ms, [this](int fd) { handed.push_back(fd); }};
};

TEST_F(HandshakeGateTest, AWholeHandshakeGoesOnAtOnce) {
  int c = connect();
  send(c, kPreface + header(0, 4) + header(0, 1));
  gate.Add(servers[0], t0);
  EXPECT_EQ(handed, std::vector<int>{servers[0]});
  EXPECT_EQ(gate.Waiting(), 0u);
  EXPECT_EQ(gate.WakeInMs(t0), -1);
}

TEST_F(HandshakeGateTest, AStalledHandshakeIsClosedAtItsDeadline) {
  int silent = connect();
  int half = connect();
  gate.Add(servers[0], t0);
  send(half, "PRI * HTTP/2.0\r\n");
  gate.Add(servers[1], t0 + 10ms);
  EXPECT_EQ(gate.Waiting(), 2u);
  // The silent one wakes the loop at its deadline; the half one is looked at again meanwhile.
  EXPECT_EQ(gate.WakeInMs(t0), 20);
  check(t0 + 99ms);
  EXPECT_EQ(gate.Waiting(), 2u);
  check(t0 + 100ms);
  EXPECT_EQ(gate.Waiting(), 1u);
  EXPECT_TRUE(closed(silent));
  EXPECT_EQ(gate.WakeInMs(t0 + 100ms), 10);
  check(t0 + 110ms);
  EXPECT_EQ(gate.Waiting(), 0u);
  EXPECT_TRUE(closed(half));
  EXPECT_TRUE(handed.empty());
}

TEST_F(HandshakeGateTest, TheRestArrivingInPiecesHandsItOver) {
  int c = connect();
  gate.Add(servers[0], t0);
  send(c, kPreface.substr(0, 10));
  check(t0 + 1ms);
  send(c, kPreface.substr(10));
  check(t0 + 2ms);
  send(c, header(0, 4));
  EXPECT_TRUE(handed.empty());
  check(t0 + 3ms);
  EXPECT_EQ(handed, std::vector<int>{servers[0]});
  // Nothing was taken off the connection: the RPC server reads the handshake itself.
  char buf[64];
  EXPECT_EQ(::read(servers[0], buf, sizeof buf), static_cast<ssize_t>(kPreface.size() + 9));
}

TEST_F(HandshakeGateTest, OtherTalkAndAShutDownPeerGoOnForTheServerToAnswer) {
  int http1 = connect();
  int gone = connect();
  send(http1, "GET / HTTP/1.1\r\n");
  gate.Add(servers[0], t0);
  gate.Add(servers[1], t0);
  EXPECT_EQ(handed, std::vector<int>{servers[0]});
  send(gone, "PRI");
  ASSERT_EQ(::shutdown(gone, SHUT_WR), 0);
  check(t0 + 1ms);
  EXPECT_EQ(handed, (std::vector<int>{servers[0], servers[1]}));
}

}  // namespace
}  // namespace tarvi::server
