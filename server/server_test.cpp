/*
 * Checks plugin lookup, the message for unknown calls, and a server's life from New to Stop over
 * real Unix sockets. The fixture hands New fake plugins, a store and a collector registry through
 * Deps, so the process-wide instances stay out of play. The fakes append to a journal file as they
 * are driven, and the tests compare that text to prove order and to see what a forked child did.
 * Small socket helpers speak raw HTTP/2 where a test needs a client that stalls halfway through
 * its handshake.
 */
#include "server/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"
#include "collection/collection.h"
#include "store/storage.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::server {
namespace {

// Answers GetServerNodeInfo with a fixed text, or holds the call until it is cancelled.
class fakeNodeInfoRPC final : public ::nodeinfo::NodeInfoAPI::Service {
 public:
  grpc::Status GetServerNodeInfo(grpc::ServerContext* ctx,
                                 const ::nodeinfo::GetServerNodeInfoRequset*,
                                 ::nodeinfo::GetServerNodeInfoResponse* resp) override {
    if (hold) {
      // Tells the test that the call has reached the handler. A promise can be fulfilled once, so
      // a fixture supports a single held call.
      entered.set_value();
      // At most 1000 sleeps of 10 ms, about 10 s, so the handler thread ends even if the call is
      // never cancelled.
      for (int i = 0; i < 1000 && !ctx->IsCancelled(); i++) usleep(10000);
      return grpc::Status(grpc::StatusCode::UNKNOWN, "held");
    }
    resp->mutable_resourceinfo()->set_node("{\"fake\":1}");
    return grpc::Status::OK;
  }
  // Plain bool read on RPC threads without a lock, so set it before the server starts.
  bool hold = false;
  std::promise<void> entered;
};

// Records Register and Init as lines of a shared journal (a file, so a forked death-test child
// leaves its record behind too).
class fakePlugin : public plugins::Service {
 public:
  fakePlugin(std::string name, std::string journal, grpc::Service* rpc = nullptr)
      : name(std::move(name)), journal(std::move(journal)), rpc(rpc) {}
  Error Init() override {
    note("init " + name);
    // The failure is deliberate: registerPlugins ignores the result, and the tests still expect
    // the plugin to be counted and served.
    return Error("init always fails here");
  }
  std::string Name() override { return name; }
  Error Register(grpc::ServerBuilder& b) override {
    note("register " + name);
    // The builder keeps the bare pointer, so the service object must outlive the server. Without
    // one, the plugin just leaves its journal line.
    if (rpc) b.RegisterService(rpc);
    return {};
  }

 protected:
  // The temporary stream is closed at the end of the statement, so the line is already in the file
  // when the process leaves through _exit, which flushes no streams.
  void note(const std::string& line) { std::ofstream(journal, std::ios::app) << line << "\n"; }
  std::string name;
  std::string journal;
  grpc::Service* rpc;
};

// A plugin that is also a collector: StartCollect blocks until StopCollect.
class fakeCollectorPlugin : public fakePlugin, public collection::Collector {
 public:
  using fakePlugin::fakePlugin;
  std::string Name() override { return name; }
  void StartCollect() override {
    std::unique_lock<std::mutex> g(mu);
    started = true;
    cv.notify_all();
    // The predicate also covers a StopCollect that came first: stopping is then already true and
    // the wait returns at once.
    cv.wait(g, [this] { return stopping; });
    note("collect ended " + name);
  }
  void StopCollect() override {
    std::unique_lock<std::mutex> g(mu);
    stopping = true;
    stops++;
    cv.notify_all();
  }
  // Gives up after 10 s and returns false, so a collector that was not started fails the test
  // instead of hanging it.
  bool waitStarted() {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [this] { return started; });
  }
  // Guards started, stopping and stops while the collector may be running; waits on cv use it too.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, stopping = false;
  int stops = 0;
};

// The caller owns the returned descriptor. A failed connect is recorded as a test failure, but the
// descriptor is returned all the same.
int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so copying at most one byte less than the array leaves the terminating
  // NUL in place.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to " << path;
  }
  return fd;
}

// Reads HTTP/2 frames until one of `type` arrives (true), the peer closes or 5 s pass.
bool awaitFrame(int fd, uint8_t type, uint8_t flags) {
  std::string in;
  for (;;) {
    while (in.size() >= 9) {
      // A frame starts with 9 bytes: a 24-bit big-endian payload length, a type, a flags byte and
      // a 4-byte stream id. Length bytes 0, 0, 8 give 8, so the whole frame is complete at 17
      // bytes; until then the loop reads more.
      size_t len = size_t{uint8_t(in[0])} << 16 | size_t{uint8_t(in[1])} << 8 | uint8_t(in[2]);
      if (in.size() < 9 + len) break;
      // Flags must match exactly, so waiting for a PING with flag 0x1 skips a PING sent without
      // it.
      if (uint8_t(in[3]) == type && uint8_t(in[4]) == flags) return true;
      in.erase(0, 9 + len);
    }
    pollfd p{.fd = fd, .events = POLLIN};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

// Seconds until the peer closes `fd` (reading and dropping what it sends), or -1 after 10 s.
double secondsUntilClosed(int fd, std::chrono::steady_clock::time_point since) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (::poll(&p, 1, 10000) <= 0) return -1;
    char buf[256];
    // End of stream and a read error such as a reset both count as closed. The time runs from the
    // caller's `since`, not from entry to this function.
    if (::read(fd, buf, sizeof buf) <= 0) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }
  }
}

// A backlog above what a test connects at once, as the daemon's: a client that finds the queue
// full fails its connect at once.
Listener unixListener(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ADD_FAILURE() << "cannot listen on " << path;
  }
  // Setting unlinkPath makes the server remove the socket file on Stop, as it does for a socket
  // the daemon made.
  return Listener{.fd = fd, .unlinkPath = path};
}

// Holds all that a server under test points to. The server keeps bare pointers to the registry and
// services, so each test's server, a local of the test body, is destroyed before these members
// are.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.Dir("run/tarvicd");
    journal = tree.Path("journal");
    sock = tree.Path("s.sock");
    table["cpuiso"] = &cpuiso;
    table["nodeinfo"] = &nodeinfo;
  }
  Deps deps() {
    return Deps{
        .storage = &storage, .collector = &registry, .table = [this]() -> auto& {return table;
  }
};
}  // namespace
std::string journalText() { return tree.Read("journal"); }
// Each call makes a new channel, which connects on its first RPC, so the server must be listening
// by then.
std::unique_ptr<::nodeinfo::NodeInfoAPI::Stub> nodeStub() {
  return ::nodeinfo::NodeInfoAPI::NewStub(
      grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
}

// Must stay the first member: the initialisers of the plugins and the store below take paths from
// it, and members are built in declaration order.
testsupport::FixtureTree tree;
std::string journal, sock;
fakeNodeInfoRPC nodeRPC;
::cpuiso::CPUIsoAPI::Service cpuisoRPC;  // every method answers Unimplemented
fakeCollectorPlugin cpuiso{"cpuiso", tree.Path("journal"), &cpuisoRPC};
fakePlugin nodeinfo{"nodeinfo", tree.Path("journal"), &nodeRPC};
plugins::MapAllPlugins table;
store::Storage storage{tree.GetRoots()};
collection::Collection registry;
};  // namespace tarvi::server

// The pointers 0x1 and 0x2 are mere markers. loadSpecPlugins copies pointers without following
// them, so comparing them is enough to check order and repeats.
TEST(LoadSpecPluginsTest, ResolvesNamesExactlyAndInOrder) {
  plugins::Service* a = reinterpret_cast<plugins::Service*>(0x1);
  plugins::Service* b = reinterpret_cast<plugins::Service*>(0x2);
  plugins::MapAllPlugins table{{"cpuiso", a}, {"nodeinfo", b}};
  auto get = [&]() -> plugins::MapAllPlugins& { return table; };
  std::string longName(1024, 'c');
  struct Row {
    const char* name;
    std::vector<std::string> names;
    std::vector<plugins::Service*> want;
    std::string wantErr;
  };
  // The two length rows pin the limit: 1024 bytes get past the size check and fail in the lookup,
  // 1025 fail the check itself. In the "bogus" row the oversized name comes later, so the lookup
  // error wins, as names are checked one at a time.
  const Row rows[] = {
      {.name = "default list", .names = {}, .want = {a, b}},
      {.name = "request order", .names = {"nodeinfo", "cpuiso"}, .want = {b, a}},
      {.name = "twice is listed twice", .names = {"cpuiso", "cpuiso"}, .want = {a, a}},
      {.name = "one value is not split",
       .names = {"cpuiso,nodeinfo"},
       .wantErr = "Not support plugin:cpuiso,nodeinfo"},
      {.name = "case matters", .names = {"CPUISO"}, .wantErr = "Not support plugin:CPUISO"},
      {.name = "no trimming", .names = {" cpuiso"}, .wantErr = "Not support plugin: cpuiso"},
      {.name = "first bad name ends",
       .names = {"cpuiso", "bogus", std::string(1025, 'x')},
       .wantErr = "Not support plugin:bogus"},
      {.name = "1024 bytes pass the limit",
       .names = {longName},
       .wantErr = "Not support plugin:" + longName},
      {.name = "1025 bytes",
       .names = {std::string(1025, 'c')},
       .wantErr = "Not support parameters more than 1024"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = loadSpecPlugins(row.names, get);
    // An empty wantErr marks a row that must succeed.
    if (!row.wantErr.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), row.wantErr);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value(), row.want);
  }
}

TEST(LoadSpecPluginsTest, LogsTheDefaultList) {
  plugins::MapAllPlugins table{{"cpuiso", nullptr}, {"nodeinfo", nullptr}};
  testsupport::LogCapture logs;
  ASSERT_TRUE(loadSpecPlugins(
                  {}, [&]() -> auto& { return table; })
                  .Ok());
  EXPECT_NE(
      logs.Text().find("msg=\"empty input plugins,and being defaulted to [cpuiso nodeinfo]\""),
      std::string::npos);
  EXPECT_NE(logs.Text().find("msg=\"will load plugin(s):[cpuiso nodeinfo]\""), std::string::npos);
}

TEST_F(ServerTest, ServesRegisteredServicesAndStopsInOrder) {
  testsupport::LogCapture logs;
  auto s = Server::New({}, "ctx", unixListener(sock), deps());
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  Server& srv = *s.Value();
  EXPECT_EQ(srv.serviceNum, 2);
  EXPECT_EQ(journalText(), "register cpuiso\ninit cpuiso\nregister nodeinfo\ninit nodeinfo\n");
  // Just one of the two plugins is also a Collector, which registerPlugins finds by dynamic_cast.
  ASSERT_EQ(registry.items.size(), 1u);
  EXPECT_EQ(registry.items[0], static_cast<collection::Collector*>(&cpuiso));
  // StartCollect blocks, so it runs on another thread and may not have begun when New returns.
  EXPECT_TRUE(cpuiso.waitStarted());
  // The store was loaded: a missing file is logged at debug.
  EXPECT_NE(logs.Text().find("is empty, end load"), std::string::npos);

  grpc::ClientContext ctx;
  ::nodeinfo::GetServerNodeInfoResponse resp;
  grpc::Status st = nodeStub()->GetServerNodeInfo(&ctx, {}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.resourceinfo().node(), "{\"fake\":1}");

  srv.Stop();
  EXPECT_NE(access(sock.c_str(), F_OK), 0) << "socket file left behind";
  // Read without the mutex, because Stop has returned and the collector has ended by then.
  EXPECT_EQ(cpuiso.stops, 1);
  EXPECT_NE(journalText().find("collect ended cpuiso"), std::string::npos);
  EXPECT_NE(logs.Text().find("collection stop service"), std::string::npos);
}

TEST_F(ServerTest, ServiceOfAPluginNotLoadedIsUnimplemented) {
  testsupport::LogCapture logs;
  auto s = Server::New({"nodeinfo"}, "ctx", unixListener(sock), deps());
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ(s.Value()->serviceNum, 1);
  // With no collector loaded, starting the registry logs an error, yet New succeeds and the server
  // answers calls.
  EXPECT_TRUE(registry.items.empty());
  EXPECT_NE(logs.Text().find("level=error msg=\"empty collector!\""), std::string::npos);

  auto stub = ::cpuiso::CPUIsoAPI::NewStub(
      grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ::cpuiso::CreateCPUIsolationResponse resp;
  grpc::Status st = stub->CreateCPUIsolation(&ctx, {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unknown service cpuiso.CPUIsoAPI");
  s.Value()->Stop();
}

// Traced for "/a/b/c": the leading slash goes, the last slash of "a/b/c" is at index 3, and the
// text before it, "a/b", is the service. "/flat" has no slash left after the first is removed, so
// the whole original path is quoted.
TEST(UnknownCallMessageTest, NamesTheServiceOrTheMalformedPath) {
  struct Row {
    const char* method;
    const char* want;
  } rows[] = {
      {"/cpuiso.CPUIsoAPI/CreateCPUIsolation", "unknown service cpuiso.CPUIsoAPI"},
      {"/a/b/c", "unknown service a/b"},
      {"nolead/m", "unknown service nolead"},
      {"/flat", "malformed method name: \"/flat\""},
      {"", "malformed method name: \"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(UnknownCallMessage(row.method), row.want);
  }
}

TEST_F(ServerTest, UnknownPluginFailsBeforeAnyRegistration) {
  testsupport::LogCapture logs;
  auto s = Server::New({"cpuiso", "bogus"}, "CONTEXT-DUMP", unixListener(sock), deps());
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.Err().Message(), "Not support plugin:bogus");
  // All names are resolved before the first Register, so even the valid cpuiso leaves no trace.
  EXPECT_EQ(journalText(), "");
  EXPECT_NE(logs.Text().find("level=error msg=\"load plugins failed!context:CONTEXT-DUMP\""),
            std::string::npos);
  EXPECT_EQ(access(storage.path.c_str(), F_OK), -1) << "store written without a plugin";
  EXPECT_EQ(access(sock.c_str(), F_OK), 0) << "a failed start keeps the socket file";
}

TEST_F(ServerTest, SamePluginTwiceEndsTheProcessBeforeTheSecondInit) {
  // The fast style forks and runs the statement directly. The threadsafe style would run the test
  // again in a new process with a fixture of its own, and the journal read below would miss its
  // lines.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this fixture tree
  EXPECT_EXIT((void)Server::New({"nodeinfo", "nodeinfo"}, "ctx", unixListener(sock), deps()),
              ::testing::ExitedWithCode(1), "duplicate service registration");
  EXPECT_EQ(journalText(), "register nodeinfo\ninit nodeinfo\n");
}

TEST_F(ServerTest, StopCutsOffCallsInProgress) {
  nodeRPC.hold = true;
  auto s = Server::New({"nodeinfo"}, "ctx", unixListener(sock), deps());
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  auto stub = nodeStub();
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::nodeinfo::GetServerNodeInfoResponse resp;
    return stub->GetServerNodeInfo(&ctx, {}, &resp);
  });
  // Without this wait, Stop could run before the call arrives, and no call in progress would be
  // tested.
  nodeRPC.entered.get_future().wait();
  s.Value()->Stop();
  grpc::Status st = call.get();
  // The client sees the connection go, not the handler's answer.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
}

TEST_F(ServerTest, StalledHandshakesAreClosedWhileOthersAreServed) {
  using namespace std::chrono_literals;
  Deps d = deps();
  d.handshakeTimeout = 300ms;
  auto s = Server::New({"nodeinfo"}, "ctx", unixListener(sock), std::move(d));
  ASSERT_TRUE(s.Ok()) << s.Err().Message();

  // A client that completes its handshake and then says nothing for longer than the bound.
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33);
  // 33 bytes: the 24-byte client preface plus an empty 9-byte SETTINGS frame. The length is given
  // explicitly because the frame contains NUL bytes.
  int idle = dialUnix(sock);
  ASSERT_EQ(::write(idle, preface.data(), preface.size()), 33);
  ASSERT_TRUE(awaitFrame(idle, 0x4, 0x0)) << "no SETTINGS from the server";
  ASSERT_EQ(::write(idle, "\0\0\0\x04\x01\0\0\0\0", 9), 9);  // SETTINGS ACK

  // Taken before the first dial, so each measured time is at least the age of that connection and
  // the lower bound below holds for all of them.
  auto start = std::chrono::steady_clock::now();
  std::vector<int> stalled;
  for (int i = 0; i < 20; i++) {
    stalled.push_back(dialUnix(sock));
    // Even clients send 16 of the 24 preface bytes and odd ones send nothing, so both a partial
    // and a silent handshake must time out.
    if (i % 2 == 0) {
      ASSERT_EQ(::write(stalled.back(), "PRI * HTTP/2.0\r\n", 16), 16);
    }
  }
  grpc::ClientContext ctx;
  ::nodeinfo::GetServerNodeInfoResponse resp;
  grpc::Status st = nodeStub()->GetServerNodeInfo(&ctx, {}, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  for (int fd : stalled) {
    double after = secondsUntilClosed(fd, start);
    EXPECT_GE(after, 0.25);
    EXPECT_LT(after, 3.0);  // the bound plus room for a busy machine
    ::close(fd);
  }

  // Twice the 300 ms bound, to show that the limit ends with the handshake and does not close
  // quiet connections later.
  std::this_thread::sleep_for(600ms);
  const char ping[] = "\0\0\x08\x06\0\0\0\0\0pingpong";
  // 17 bytes are a 9-byte PING header and its 8-byte payload; the literal's closing NUL is left
  // out.
  ASSERT_EQ(::write(idle, ping, 17), 17);
  EXPECT_TRUE(awaitFrame(idle, 0x6, 0x1)) << "the idle connection no longer answers a PING";
  ::close(idle);
  s.Value()->Stop();
}

}  // namespace
}  // namespace tarvi::server
