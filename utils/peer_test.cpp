/*
 * Checks the two text parsers on tables of inputs, and ReadPeer with its descriptions on live
 * sockets: a Unix socket pair, then a TCP connection over loopback. The sockets are all opened by
 * the test process itself, so the expected credentials and port can be asked of the system.
 */
#include "utils/peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvi {
namespace {

using Groups = std::optional<std::vector<gid_t>>;

TEST(PeerTest, ParseStatusGroups) {
  struct Row {
    const char* name;
    std::string text;
    Groups want;
  };
  // A "Groups:" line without numbers gives an empty list, whereas a missing or malformed line
  // gives none. The first row also has a blank after its last number, which must not count as
  // another entry.
  const Row rows[] = {
      {.name = "several",
       .text = "Name:\tsh\nUid:\t1000\t1000\t1000\t1000\nGroups:\t4 24 1000 \nNgid:\t0\n",
       .want = std::vector<gid_t>{4, 24, 1000}},
      {.name = "none", .text = "Name:\tsh\nGroups:\t\nNgid:\t0\n", .want = std::vector<gid_t>{}},
      {.name = "first line, no line end", .text = "Groups:\t7", .want = std::vector<gid_t>{7}},
      {.name = "missing", .text = "Name:\tsh\nNgid:\t0\n", .want = std::nullopt},
      {.name = "a key that only ends like it", .text = "XGroups:\t5\n", .want = std::nullopt},
      {.name = "not numbers", .text = "Groups:\t4 x\n", .want = std::nullopt},
      {.name = "beyond a gid", .text = "Groups:\t99999999999\n", .want = std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseStatusGroups(row.text), row.want);
  }
}

TEST(PeerTest, FdOfRpcPeer) {
  struct Row {
    const char* peer;
    std::optional<int> want;
  };
  // "fd:-1" does parse as a number and is refused for its sign; "fd:1x" is refused for what
  // follows the digit.
  const Row rows[] = {
      {"fd:17", 17},
      {"fd:0", 0},
      {"fd:", std::nullopt},
      {"fd:-1", std::nullopt},
      {"fd:1x", std::nullopt},
      {"unix:/x", std::nullopt},
      {"ipv4:1.2.3.4:5", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peer);
    EXPECT_EQ(FdOfRpcPeer(row.peer), row.want);
  }
}

// The credentials of a Unix peer are the connecting process's; a TCP peer is named by address.
TEST(PeerTest, ReadPeerAndDescribe) {
  int sv[2];
  // Both ends are created by this process, so the peer of either one is the process itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Result<Peer> p = ReadPeer(sv[0]);
  ASSERT_TRUE(p.Ok()) << p.Err().Message();
  EXPECT_TRUE(p.Value().local);
  EXPECT_EQ(p.Value().pid, ::getpid());
  // The kernel records the effective IDs, so these are compared and not the real ones.
  EXPECT_EQ(p.Value().uid, ::geteuid());
  EXPECT_EQ(DescribePeer(p.Value()), "pid " + std::to_string(::getpid()) + " uid " +
                                         std::to_string(::geteuid()) + " gid " +
                                         std::to_string(::getegid()));
  // Passes the descriptor through its "fd:" form and must reach the same description; the next
  // line has no descriptor in it and comes back unchanged.
  EXPECT_EQ(DescribeRpcPeer("fd:" + std::to_string(sv[0])), DescribePeer(p.Value()));
  EXPECT_EQ(DescribeRpcPeer("unix:/x"), "unix:/x");
  ::close(sv[0]);
  ::close(sv[1]);

  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port. The getsockname below writes the chosen one back into
  // `sa`, which connect then uses.
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection into the listen queue, so connect returns before accept4
  // is called and one thread is enough.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(a, 0);
  sockaddr_in local{};
  len = sizeof local;
  // The connecting end's own port is what the accepted end sees as its peer's, so it is read here
  // for the comparison below.
  ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len), 0);
  Result<Peer> t = ReadPeer(a);
  ASSERT_TRUE(t.Ok()) << t.Err().Message();
  EXPECT_FALSE(t.Value().local);
  EXPECT_EQ(DescribePeer(t.Value()), "tcp 127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  for (int fd : {a, c, l}) ::close(fd);
}

}  // namespace
}  // namespace tarvi
