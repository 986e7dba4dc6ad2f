/*
 * Drives a Metrics object from three sides and checks whole lines of the text it renders. The
 * observer callbacks are called by hand, noise figures come through a real tracker on a fake
 * source, and RPC counts come from calls to an in-process gRPC server on a unix socket. Each test
 * makes its own Metrics, so expected counts start from zero. The last test covers only how Serve
 * fails.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "api/services/cpuiso/cpuiso.grpc.pb.h"
#include "noise/tracker.h"
#include "testsupport/fake_noise.h"
#include "testsupport/fixture_tree.h"

namespace tarvi::metrics {
namespace {

using namespace std::chrono_literals;
using observe::WalkKind;

// True when `text` has the line `line`.
bool hasLine(const std::string& text, const std::string& line) {
  // The newlines around both strings make this a whole-line match: a wanted "escapes_total 4" is
  // not satisfied by "escapes_total 40", and the text's first line can match too.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTest, NoiseByCpuAndKindOnlyWhileCounted) {
  Metrics m;
  EXPECT_EQ(m.Text().find("tarvicd_cpuiso_cpu_"), std::string::npos) << "absent, not zero";

  testsupport::FixtureTree tree;
  testsupport::FakeNoise src;
  noise::Tracker tracker(tree.GetRoots(), {tree.Path("none/*")}, src);
  // From here on Text reads the tracker, so the figures set on the fake source below show up
  // without any further call.
  m.CountNoise(&tracker);
  // The tracker reports a CPU only once it has had a holder. CPU 1 gets one here and CPU 0 never
  // does, which the last check relies on.
  tracker.HoldersChanged({{1, "c1"}});
  // Array slots follow the kind order seen in the expected lines: container, kthread, other,
  // unseen.
  src.counters[1].switches = {3, 2, 1, 0};
  // Given in nanoseconds but served in seconds: 1500000000 becomes 1.5 and 250000000 becomes 0.25.
  src.counters[1].nanos = {1500000000, 0, 250000000, 0};
  src.counters[1].irqs = 4;
  src.counters[1].softirqs = 9;
  std::string text = m.Text();
  for (const char* line : {
           "tarvicd_cpuiso_cpu_switches_total{cpu=\"1\",kind=\"container\"} 3",
           "tarvicd_cpuiso_cpu_switches_total{cpu=\"1\",kind=\"kthread\"} 2",
           "tarvicd_cpuiso_cpu_switches_total{cpu=\"1\",kind=\"other\"} 1",
           "tarvicd_cpuiso_cpu_switches_total{cpu=\"1\",kind=\"unseen\"} 0",
           "tarvicd_cpuiso_cpu_seconds_total{cpu=\"1\",kind=\"container\"} 1.5",
           "tarvicd_cpuiso_cpu_seconds_total{cpu=\"1\",kind=\"other\"} 0.25",
           "tarvicd_cpuiso_cpu_interrupts_total{cpu=\"1\",kind=\"irq\"} 4",
           "tarvicd_cpuiso_cpu_interrupts_total{cpu=\"1\",kind=\"softirq\"} 9",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("cpu=\"0\""), std::string::npos) << "only CPUs isolated at some time";
  // Locals are destroyed in reverse order, so the tracker goes before the metrics, which expect it
  // to outlive them. Taking the pointer back first keeps that rule.
  m.CountNoise(nullptr);
}

TEST(MetricsTest, WalksAndTableSizes) {
  Metrics m;
  m.TableSized(2, 3);
  m.UnisolatedFound(4);
  m.StrangersFound(5);
  m.StrangerMoved();
  // Taken before any walk or event, to show that untouched series are already served as 0 rather
  // than missing.
  std::string before = m.Text();
  for (const char* line : {
           "tarvicd_isolation_records 2",
           "tarvicd_isolated_cpus 3",
           "tarvicd_cpuiso_unisolated_containers 4",
           "tarvicd_cpuiso_strangers 5",
           "tarvicd_cpuiso_strangers_moved_total 1",
           "tarvicd_cpuiso_tasks_changed_total{kind=\"sweep\"} 0",
           "tarvicd_cpuiso_walk_duration_seconds_count{kind=\"give_back\"} 0",
           "tarvicd_cpuiso_escapes_total 0",
           "tarvicd_cpuiso_restore_failures_total 0",
           "tarvicd_cpuiso_passes_total{source=\"kernel\"} 0",
           "tarvicd_cpuiso_passes_total{source=\"proc\"} 0",
           "tarvicd_cpuiso_kernel_events_total 0",
           "tarvicd_cpuiso_event_corrections_total 0",
           "tarvicd_cpuiso_kernel_events_lost_total 0",
           "tarvicd_cpuiso_irqs_steered 0",
           "tarvicd_cpuiso_irqs_unmovable 0",
           "tarvicd_cpuiso_kernel_features{feature=\"listing\"} 0",
           "tarvicd_cpuiso_kernel_features{feature=\"events\"} 0",
           "tarvicd_cpuiso_kernel_features{feature=\"container_listing\"} 0",
       }) {
    EXPECT_TRUE(hasLine(before, line)) << line << " in\n" << before;
  }

  // Of the two create walks only the 2ms one fits the 0.01 second bucket, so that bucket holds 1
  // while the cumulative +Inf bucket holds 2.
  m.WalkDone(WalkKind::Create, 20ms, 40);
  m.WalkDone(WalkKind::Create, 2ms, 0);
  m.WalkDone(WalkKind::Sweep, 3ms, 2);
  m.WalkDone(WalkKind::Container, 1ms, 1);
  // Give-back and create walks change 40 tasks each, yet neither adds to the escapes. The expected
  // 4 is 2 from the sweep, 1 from the container walk and 1 from the corrected event below.
  m.WalkDone(WalkKind::GiveBack, 4ms, 40);
  m.RestoreFailed();
  m.PassDone(observe::PassSource::Kernel);
  m.PassDone(observe::PassSource::Kernel);
  m.PassDone(observe::PassSource::Proc);
  // Both events count as kernel events, giving 2, but only the corrected one adds to the
  // corrections and the escapes.
  m.EscapeEvent(true);
  m.EscapeEvent(false);  // a task that had moved on by itself
  m.EventsLost(7);
  m.IrqsSteered(18, 1);
  // Two of the three features are switched on; container_listing is left alone and must stay 0.
  m.KernelFeature("listing", true);
  m.KernelFeature("events", true);
  // The table sizes are gauges: the records go from 2 back to 0, where a counter could only rise.
  m.TableSized(0, 3);
  std::string after = m.Text();
  for (const char* line : {
           "tarvicd_isolation_records 0",
           "tarvicd_cpuiso_tasks_changed_total{kind=\"create\"} 40",
           "tarvicd_cpuiso_tasks_changed_total{kind=\"give_back\"} 40",
           "tarvicd_cpuiso_tasks_changed_total{kind=\"sweep\"} 2",
           "tarvicd_cpuiso_tasks_changed_total{kind=\"container\"} 1",
           "tarvicd_cpuiso_walk_duration_seconds_count{kind=\"create\"} 2",
           "tarvicd_cpuiso_walk_duration_seconds_bucket{kind=\"create\",le=\"0.01\"} 1",
           "tarvicd_cpuiso_walk_duration_seconds_bucket{kind=\"create\",le=\"+Inf\"} 2",
           "tarvicd_cpuiso_escapes_total 4",
           "tarvicd_cpuiso_restore_failures_total 1",
           "tarvicd_cpuiso_passes_total{source=\"kernel\"} 2",
           "tarvicd_cpuiso_passes_total{source=\"proc\"} 1",
           "tarvicd_cpuiso_kernel_events_total 2",
           "tarvicd_cpuiso_event_corrections_total 1",
           "tarvicd_cpuiso_kernel_events_lost_total 7",
           "tarvicd_cpuiso_irqs_steered 18",
           "tarvicd_cpuiso_irqs_unmovable 1",
           "tarvicd_cpuiso_kernel_features{feature=\"listing\"} 1",
           "tarvicd_cpuiso_kernel_features{feature=\"events\"} 1",
           "tarvicd_cpuiso_kernel_features{feature=\"container_listing\"} 0",
       }) {
    EXPECT_TRUE(hasLine(after, line)) << line << " in\n" << after;
  }
}

// Answers create with OK and destroy with the plugin's refusal.
class fakeService final : public ::cpuiso::CPUIsoAPI::Service {
  grpc::Status CreateCPUIsolation(grpc::ServerContext*, const ::cpuiso::CreateCPUIsolationRequest*,
                                  ::cpuiso::CreateCPUIsolationResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status DestroyCPUIsolation(grpc::ServerContext*,
                                   const ::cpuiso::DestroyCPUIsolationRequest*,
                                   ::cpuiso::DestroyCPUIsolationReponse*) override {
    // A refusal with a code other than OK, so the test can tell the two methods and the two codes
    // apart in the labels.
    return grpc::Status(grpc::StatusCode::UNKNOWN, "container not exist");
  }
};

TEST(MetricsTest, InterceptorCountsCallsByMethodAndCode) {
  Metrics m;
  testsupport::FixtureTree tree;
  fakeService svc;
  grpc::ServerBuilder b;
  // A socket inside the fixture tree needs no TCP port, so parallel runs can't collide.
  b.AddListeningPort("unix:" + tree.Path("d.sock"), grpc::InsecureServerCredentials());
  b.RegisterService(&svc);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
  f.push_back(m.NewInterceptorFactory());
  // The interceptor factories must be handed over before BuildAndStart, as the server is built
  // with those the builder holds then.
  b.experimental().SetInterceptorCreators(std::move(f));
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto stub = ::cpuiso::CPUIsoAPI::NewStub(
      grpc::CreateChannel("unix:" + tree.Path("d.sock"), grpc::InsecureChannelCredentials()));
  for (int i = 0; i < 2; i++) {
    // gRPC allows a ClientContext to serve one call only, so each round makes a new one.
    grpc::ClientContext ctx;
    ::cpuiso::CreateCPUIsolationResponse resp;
    ASSERT_TRUE(stub->CreateCPUIsolation(&ctx, {}, &resp).ok());
  }
  grpc::ClientContext ctx;
  ::cpuiso::DestroyCPUIsolationReponse resp;
  EXPECT_EQ(stub->DestroyCPUIsolation(&ctx, {}, &resp).error_code(), grpc::StatusCode::UNKNOWN);
  // Shutdown waits for the server's calls to finish, so the text is read after the handlers are
  // done.
  server->Shutdown();

  // Code 12 is gRPC's UNIMPLEMENTED. The method is not one the daemon serves, so its name must be
  // folded into "unknown" instead of opening a series of its own.
  m.RPCDone("/some.Other/Method", 12);
  std::string text = m.Text();
  for (const char* line : {
           "tarvicd_rpc_requests_total{code=\"OK\",method=\"/cpuiso.CPUIsoAPI/"
           "CreateCPUIsolation\"} 2",
           "tarvicd_rpc_requests_total{code=\"Unknown\",method=\"/cpuiso.CPUIsoAPI/"
           "DestroyCPUIsolation\"} 1",
           "tarvicd_rpc_requests_total{code=\"Unimplemented\",method=\"unknown\"} 1",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << " in\n" << text;
  }
}

// An address nobody can take twice: a port this test holds open.
TEST(MetricsTest, ServeFailsOnAnAddressInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the value initialisation, so the kernel picks a free one and no
  // fixed port has to be available.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose; it is in network byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Metrics m;
  Error err = m.Serve(addr);
  ::close(fd);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's reason open.
  EXPECT_EQ(err.Message().rfind("can't serve metrics on " + addr + ": ", 0), 0u)
      << err.Message();
}

}  // namespace
}  // namespace tarvi::metrics
