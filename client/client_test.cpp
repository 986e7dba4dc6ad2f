/*
 * Exercises the client end to end: a FakeDaemon serves real gRPC on a Unix socket inside a fixture
 * tree, and the tests dial it, make calls and compare both the returned error text and what the
 * daemon recorded. The fixture's cpuset files decide which CPUs count as available, so the checks
 * made before sending can be steered per test. The dial tests work at the socket level instead,
 * with files that are missing, stale, silent, locked or late, and some of them measure how long
 * the dial takes.
 */
#include "client/client.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "client/dial.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"
#include "utils/log.h"

namespace tarvi::client {
namespace {

using namespace std::chrono_literals;
using testsupport::FixtureTree;

using testsupport::BindUnix;
using testsupport::FakeDaemon;
using testsupport::LogCapture;

// A fixture tree with a cgroup v1 cpuset hierarchy that has `cpus` at its root.
void cpusetTree(const FixtureTree& tree, const std::string& cpus) {
  tree.Mount("sys/fs/cgroup/cpuset", CGROUP_SUPER_MAGIC);
  tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", cpus + "\n");
  tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0\n");
}

// SetUp serves the daemon before each test, and connect() then writes the cpuset files and dials
// with the fixture's roots.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.Serve(tree.Path("d.sock"))); }
  // ASSERT macros cannot be used in a function that returns a value, so a failed dial is recorded
  // with EXPECT and reported as nullptr. Callers must test for null before using the client.
  std::unique_ptr<Client> connect(const std::string& cpus) {
    cpusetTree(tree, cpus);
    auto c = Dial(tree.Path("d.sock"), 5s, tree.GetRoots());
    EXPECT_TRUE(c.Ok()) << c.Err().Message();
    return c.Ok() ? c.TakeValue() : nullptr;
  }

  // Declared before the daemon so that it is destroyed after it: the daemon's socket lies inside
  // this tree.
  FixtureTree tree;
  FakeDaemon daemon;
};

// Each row gives either the CPUs the daemon must receive or the error that must stop the request
// before it is sent. The texts "-5" and "-9" show the order of checks: with 0-7 available, "-9" is
// refused as unavailable although it is no valid list, while "-5" is within range and is refused
// for its format.
TEST_F(ClientTest, RequestedCPUListTexts) {
  const std::string notAvail = "requested CPUs are not available - requested ";
  struct Row {
    std::string text;
    std::vector<uint32_t> sent;
    std::string err;
  };
  const Row rows[] = {
      {.text = "1-3", .sent = {1, 2, 3}},
      {.text = "+2", .sent = {2}},
      {.text = "007", .sent = {7}},
      {.text = "2,2", .sent = {2, 2}},
      {.text = "1-3,2", .sent = {1, 2, 3, 2}},
      {.text = "3-3", .sent = {3}},
      {.text = "0", .err = "Contain 0 core"},
      {.text = "0-3", .err = "Contain 0 core"},
      {.text = "3,0", .err = "Contain 0 core"},
      {.text = "8", .err = notAvail + "8, available:0-7"},
      {.text = "3-9", .err = notAvail + "3-9, available:0-7"},
      {.text = "5-3", .err = "invalid format: 5-3"},
      {.text = "1,,2", .err = "invalid format: 1,,2"},
      {.text = "1,2,", .err = "invalid format: 1,2,"},
      {.text = "", .err = "invalid format: "},
      {.text = " 2", .err = "invalid format:  2"},
      {.text = "2 ", .err = "invalid format: 2 "},
      {.text = "a-3", .err = "invalid format: a-3"},
      {.text = "-5", .err = "invalid format: -5"},
      {.text = "-9", .err = notAvail + "-9, available:0-7"},
      {.text = "3--5", .err = "invalid format: 3--5"},
      {.text = "1-2-3", .err = "invalid format: 1-2-3"},
      {.text = "0x3", .err = "invalid format: 0x3"},
      {.text = "99999999999999999999", .err = "invalid format: 99999999999999999999"},
  };
  auto c = connect("0-7");
  ASSERT_NE(c, nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE("requested " + row.text);
    // Forgets the previous row's requests, so that the count of one below speaks for this row
    // alone.
    daemon.Clear();
    LogCapture logs;
    Error err = c->CreateCPUIsolation({}, "abc", row.text);
    EXPECT_EQ(err.Message(), row.err);
    bool zero = row.err == "Contain 0 core";
    // The log line must appear for the CPU 0 rows and for no others.
    EXPECT_EQ(logs.Text().find("Quarantine CPU cannot contain 0 core") != std::string::npos, zero);
    if (row.err.empty()) {
      ASSERT_EQ(daemon.Creates().size(), 1u);
      EXPECT_EQ(daemon.Creates()[0].first, "abc");
      EXPECT_EQ(daemon.Creates()[0].second, row.sent);
      EXPECT_NE(logs.Text().find("cmd:create isolation"), std::string::npos);
    } else {
      // A request refused by the checks must not reach the daemon at all.
      EXPECT_TRUE(daemon.Creates().empty());
    }
  }
}

// Availability compares highest numbers, not membership. With 0-3,8-11 the limit is 11, so CPU 5
// is sent on although it lies in the gap, and 12 is refused.
TEST_F(ClientTest, OnlyTheHighestCPUsAreCompared) {
  auto c = connect("0-3,8-11");
  ASSERT_NE(c, nullptr);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(c->CreateCPUIsolation({}, "abc", "5"));
  ASSERT_EQ(daemon.Creates().size(), 1u);
  EXPECT_EQ(daemon.Creates()[0].second, std::vector<uint32_t>{5});
  EXPECT_EQ(c->CreateCPUIsolation({}, "abc", "12").Message(),
            "requested CPUs are not available - requested 12, available:0-3,8-11");
}

TEST_F(ClientTest, WithoutCpusetEveryRequestIsInvalid) {
  auto c = connect("0-7");
  ASSERT_NE(c, nullptr);
  // Changing the mount after the dial still takes effect, because the cpuset is looked up on each
  // create and not kept from the connection. With no cpuset found, the message ends in an empty
  // list and not in the requested "1".
  tree.Mount("sys/fs/cgroup/cpuset", TMPFS_MAGIC);
  EXPECT_EQ(c->CreateCPUIsolation({}, "abc", "1").Message(), "invalid format: ");
  EXPECT_TRUE(daemon.Creates().empty());
}

TEST_F(ClientTest, UnifiedHostWithoutCpusetControllerOffersTheOnlineCPUs) {
  auto c = connect("0-7");
  ASSERT_NE(c, nullptr);
  // Replaces the v1 layout from connect() with a cgroup v2 mount that has no cpuset files, so the
  // available CPUs have to come from the online lists written next.
  tree.Mount("sys/fs/cgroup", CGROUP2_SUPER_MAGIC);
  tree.File("sys/devices/system/cpu/online", "0-7\n");
  tree.File("sys/devices/system/node/online", "0\n");
  EXPECT_FALSE(c->CreateCPUIsolation({}, "abc", "1-3"));
  ASSERT_EQ(daemon.Creates().size(), 1u);
  EXPECT_EQ(daemon.Creates()[0].second, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(c->CreateCPUIsolation({}, "abc", "8").Message(),
            "requested CPUs are not available - requested 8, available:0-7");
  EXPECT_EQ(c->CreateCPUIsolation({}, "abc", "0-1").Message(), "Contain 0 core");
}

// The status set on the fake daemon answers every kind of call until it is changed, so one refusal
// can be checked through destroy, create and node info.
TEST_F(ClientTest, DaemonRefusalsComeBackAsRPCErrors) {
  auto c = connect("0-7");
  ASSERT_NE(c, nullptr);
  daemon.SetStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "container not exist"));
  EXPECT_EQ(c->DestroyCPUIsolation({}, "").Message(),
            "rpc error: code = Unknown desc = container not exist");
  // The empty ID was recorded, which shows that the client sends IDs unchecked and leaves the
  // refusal to the daemon.
  EXPECT_EQ(daemon.Destroys(), std::vector<std::string>{""});
  EXPECT_EQ(c->CreateCPUIsolation({}, "abc", "1").Message(),
            "rpc error: code = Unknown desc = container not exist");
  LogCapture logs;
  EXPECT_EQ(c->GetServerNodeInfo({}).Err().Message(),
            "rpc error: code = Unknown desc = container not exist");
  EXPECT_NE(logs.Text().find("get server node info failed"), std::string::npos);

  daemon.SetStatus(grpc::Status::OK);
  EXPECT_FALSE(c->DestroyCPUIsolation({}, "abc"));
  auto node = c->GetServerNodeInfo({});
  ASSERT_TRUE(node.Ok());
  EXPECT_EQ(node.Value(), "{\"cpu\":{}}");
}

TEST(ClientPathTest, CallsReachTheSocketPathAsWritten) {
  FixtureTree tree;
  FakeDaemon daemon;
  // Bytes a URI parser would take as escapes, a query, a fragment or a separator.
  const std::string path = tree.Path("a%41?b#c d:e;f.sock");
  tree.File("aA", "");  // where a decoded "%41" would lead
  ASSERT_TRUE(daemon.Serve(tree.Path("plain.sock")));
  // Renaming a bound socket file keeps it connected to its listener. The server can thus start
  // under a plain name, and only the client has to cope with the odd one.
  ASSERT_EQ(rename(tree.Path("plain.sock").c_str(), path.c_str()), 0);
  cpusetTree(tree, "0-7");
  auto c = Dial(path, 5s, tree.GetRoots());
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  // The dial alone proves only that the socket answered. The RPC channel is opened by this first
  // call, so it is the call that shows the channel uses the path unchanged too.
  EXPECT_FALSE(c.Value()->DestroyCPUIsolation({}, "abc"));
  EXPECT_EQ(daemon.Destroys(), std::vector<std::string>{"abc"});
}

// No call was made before Close, so this also covers a client whose channel was never opened. The
// later destroy must fail locally, without reaching the daemon.
TEST_F(ClientTest, CallsAfterCloseFail) {
  auto c = connect("0-7");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->DestroyCPUIsolation({}, "abc").Message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(daemon.Destroys().empty());
}

TEST_F(ClientTest, UnimplementedService) {
  // A server with the node service only, as a daemon started without the cpuiso plugin.
  FakeDaemon only;
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + tree.Path("n.sock"), grpc::InsecureServerCredentials());
  // FakeDaemon implements several services; the cast picks the node service alone, so calls to the
  // isolation service find no handler.
  b.RegisterService(static_cast<::nodeinfo::NodeInfoAPI::Service*>(&only));
  auto s = b.BuildAndStart();
  cpusetTree(tree, "0-7");
  auto c = Dial(tree.Path("n.sock"), 5s, tree.GetRoots());
  ASSERT_TRUE(c.Ok());
  // CPU 1 passes the local checks, so the error comes from the server. Only the start of the text
  // is compared, because the description after it is worded by gRPC. Unlike the noise and audit
  // queries, a create reports UNIMPLEMENTED as an error.
  EXPECT_EQ(c.Value()
                ->CreateCPUIsolation({}, "abc", "1")
                .Message()
                .rfind("rpc error: code = Unimplemented desc = ", 0),
            0u);
}

TEST(RPCErrorTest, GoCodeNames) {
  struct Row {
    grpc::StatusCode code;
    std::string msg;
    std::string want;
  };
  // The rows cover a name spelled differently from the gRPC constant (CANCELLED becomes
  // "Canceled"), the reworded deadline text, and an empty message, which leaves the space after
  // "desc =" in place.
  const Row rows[] = {
      {grpc::StatusCode::CANCELLED, "x", "rpc error: code = Canceled desc = x"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded",
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {grpc::StatusCode::FAILED_PRECONDITION, "", "rpc error: code = FailedPrecondition desc = "},
      {grpc::StatusCode::UNAVAILABLE, "gone", "rpc error: code = Unavailable desc = gone"},
      {grpc::StatusCode::UNAUTHENTICATED, "who", "rpc error: code = Unauthenticated desc = who"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(RPCError(grpc::Status(row.code, row.msg)).Message(), row.want);
  }
}

TEST(DialTest, GivesUpAfterTheLimit) {
  FixtureTree tree;
  // A socket file that nobody serves, one whose owner never answers, and no file at all.
  int stale = BindUnix(tree.Path("stale.sock"));
  int silent = BindUnix(tree.Path("silent.sock"));
  // With a listen queue but no accept, the kernel completes a connect while no byte ever comes
  // back. The dial must therefore wait for an answer and not take the connect itself as ready.
  ASSERT_EQ(listen(silent, 4), 0);
  for (const char* name : {"stale.sock", "silent.sock", "missing.sock"}) {
    SCOPED_TRACE(name);
    std::string path = tree.Path(name);
    auto c = Dial(path, 300ms);
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Err().Message(), "failed to dial \"" + path + "\": context deadline exceeded");
  }
  close(stale);
  close(silent);
}

TEST(DialTest, DialerWaitsForAMissingSocketFile) {
  FixtureTree tree;
  std::string path = tree.Path("d.sock");
  result missing = dialer("unix://" + path, 50ms);
  EXPECT_EQ(missing.err.Message(), "timeout dial unix://" + path);
  // Bound but not yet listening, the socket refuses connections. The dialer reports that error
  // itself and not a timeout.
  int fd = BindUnix(path);
  result refused = dialer(path, 5s);
  EXPECT_EQ(refused.err.Message(), "dial unix " + path + ": connect: connection refused");
  ASSERT_EQ(listen(fd, 4), 0);
  result ok = dialer("unix://" + path, 5s);
  // On success the result carries an open descriptor, which the caller has to close.
  EXPECT_GE(ok.c, 0);
  close(ok.c);
  close(fd);
}

TEST(DialTest, ASocketThatRefusesUsEndsTheDialAtOnce) {
  FixtureTree tree;
  ASSERT_EQ(mkdir(tree.Path("locked").c_str(), 0700), 0);
  std::string path = tree.Path("locked/d.sock");
  int fd = BindUnix(path);
  ASSERT_EQ(listen(fd, 4), 0);
  // With mode 0 on the directory, a user without root's rights cannot pass through it, so connect
  // fails with a permission error although the socket is listening.
  ASSERT_EQ(chmod(tree.Path("locked").c_str(), 0), 0);
  // Root passes every permission check, so the dial runs as nobody in a child of its own.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  if (child == 0) {
    // The group must be changed first, since after setuid the process no longer has the right to
    // do it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
    auto start = std::chrono::steady_clock::now();
    auto c = Dial(path, 20s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    std::string out = std::to_string(ms) + " " + (c.Ok() ? "connected" : c.Err().Message());
    ssize_t unused = write(p[1], out.data(), out.size());
    (void)unused;
    // Leaves without running destructors or the test framework's exit code, which belong to the
    // parent; the child holds a copy of the fixture objects.
    _exit(0);
  }
  // The parent's write end must be closed before the read. Otherwise a child that exits without
  // writing would leave the read waiting forever instead of returning 0.
  close(p[1]);
  char buf[512];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  close(fd);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  // The child sends the elapsed milliseconds, a space and the message, so the first space
  // separates the two; later spaces belong to the message.
  std::string msg = got.substr(got.find(' ') + 1);
  EXPECT_EQ(msg, "failed to dial \"" + path + "\": permission denied");
  // No back-off was waited out (the first alone is at least 800 ms).
  EXPECT_LT(std::stol(got.substr(0, got.find(' '))), 500);
}

TEST(DialTest, SocketCreatedLaterIsPickedUpWithoutBackoff) {
  FixtureTree tree;
  FakeDaemon daemon;
  std::chrono::steady_clock::time_point appeared;
  std::thread late([&] {
    // Gives the dial time to start and find no file, so that it has to notice the socket
    // appearing.
    std::this_thread::sleep_for(200ms);
    // Served under another name first: between the server's bind and listen a connect is
    // refused, and a refusal rightly waits out a back-off.
    ASSERT_TRUE(daemon.Serve(tree.Path("early.sock")));
    // Taken before the rename, so the measured span cannot come out shorter than the real wait.
    appeared = std::chrono::steady_clock::now();
    ASSERT_EQ(rename(tree.Path("early.sock").c_str(), tree.Path("late.sock").c_str()), 0);
  });
  auto c = Dial(tree.Path("late.sock"), 10s);
  // Read before the join, so that the time spent waiting for the thread is not counted as dial
  // time.
  auto done = std::chrono::steady_clock::now();
  // Must come before the ASSERT, which may return early: destroying a thread that is still
  // joinable ends the process. The join also makes it safe to read `appeared` here.
  late.join();
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  // The framework's first back-off alone is at least 800 ms.
  EXPECT_LT(done - appeared, 750ms);
}

}  // namespace
}  // namespace tarvi::client
