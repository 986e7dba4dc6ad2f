#include "irq/irqbalance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "irq/steering.h"
#include "testsupport/fixture_tree.h"

namespace tarvi::irq {
namespace {

using testsupport::FixtureTree;

// A stand-in irqbalance: listens on <run>/irqbalance/irqbalance<pid>.sock and records each
// message with whether it came with the sender's credentials, as irqbalance requires.
class FakeIrqbalance {
 public:
  explicit FakeIrqbalance(const FixtureTree& tree) {
    tree.Dir("run/irqbalance");
    const std::string path = tree.Path("run/irqbalance/irqbalance4242.sock");
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int on = 1;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
    server = std::thread([this, on] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::setsockopt(c, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        char buf[256];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{.iov_base = buf, .iov_len = sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(c, &mh, 0);
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        bool creds = cm != nullptr && cm->cmsg_type == SCM_CREDENTIALS;
        ::close(c);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(mu);
        got.push_back(std::string(buf, static_cast<size_t>(n)) + (creds ? "" : " (no creds)"));
        arrived.notify_all();
      }
    });
  }
  ~FakeIrqbalance() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    server.join();
  }
  // The messages received once `want` have arrived, or after 5 seconds: a message is taken on
  // the fake's own thread, after its sender has already returned.
  std::vector<std::string> messages(size_t want) {
    std::unique_lock<std::mutex> g(mu);
    arrived.wait_for(g, std::chrono::seconds(5), [&] { return got.size() >= want; });
    return got;
  }

 private:
  int fd = -1;
  std::thread server;
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> got;
};

TEST(IrqbalanceTest, TheSteeringBansTheCpusAndLiftsTheBan) {
  FixtureTree tree;
  tree.Dir("run/tarvicd");
  tree.File("proc/irq/24/smp_affinity_list", "0-3\n");
  FakeIrqbalance fake(tree);
  SystemValueWriter writer;
  Steering s(tree.GetRoots(), writer);
  s.Steer(cpus::cpuSet::Of({1, 3}));
  s.Steer(cpus::cpuSet::Of({1, 3}));  // the same set: not told again
  s.Steer(cpus::cpuSet::Of({1}));
  s.Steer(cpus::cpuSet{});
  EXPECT_EQ(fake.messages(3), (std::vector<std::string>{"settings cpus 1,3", "settings cpus 1",
                                                       "settings cpus NULL"}));
}

TEST(IrqbalanceTest, NoIrqbalanceNothingToTell) {
  FixtureTree tree;
  Told t = BanCpus(tree.GetRoots(), cpus::cpuSet::Of({1}));
  EXPECT_EQ(t.told, 0);
  EXPECT_FALSE(t.err);
  // A socket file left by an irqbalance that has gone is a failure to report, not to wait on.
  tree.File("run/irqbalance/irqbalance7.sock", "");
  t = BanCpus(tree.GetRoots(), cpus::cpuSet::Of({1}));
  EXPECT_EQ(t.told, 0);
  EXPECT_EQ(t.err.Message().rfind("connect " + tree.Path("run/irqbalance/irqbalance7.sock"), 0), 0u)
      << t.err.Message();
}

}  // namespace
}  // namespace tarvi::irq
