/*
 * Checks the complete JSON document, the shell commands behind it and the RPC that delivers it.
 * FixtureHost supplies roots and a shell shaped like a named machine, while FakeShell gives fixed
 * answers where the order of commands or the handling of odd text matters. Each test builds its
 * own Nodeinfo on such a shell rather than using the process-wide instance. Whole documents are
 * compared as exact strings, so key order and spacing count too.
 */
#include "plugins/nodeinfo/nodeinfo.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/services/nodeinfo/nodeinfo.grpc.pb.h"
#include "testsupport/fixture_host.h"
#include "testsupport/fake_shell.h"

namespace tarvi::plugins::nodeinfo {
namespace {

using testsupport::FixtureHost;

// The hugepages member for a node whose counts are all 0; both sizes are still listed, 2M before
// 1G.
std::string noHugepages() {
  return R"("hugepages":[{"count":0,"free":0,"type":"2M"},{"count":0,"free":0,"type":"1G"}])";
}

TEST(NodeinfoTest, DocumentsOfFixtureHosts) {
  struct Row {
    const char* name;
    const char* shape;
    std::function<void(FixtureHost&)> setup;
    std::string want;
  };
  // CPU figures such as cps are strings because the probe's text is copied, whereas huge page
  // counts are numbers. In the sparse row numanodes is 2, so the loop asks for nodes 0 and 1;
  // numactl has no node 1 there, which gives empty cpus and a bare "M" for both sizes. Without
  // lscpu the node count is empty, so no node is visited and numa stays null.
  const Row rows[] = {
      {.name = "two sockets with SMT, a node per socket, 2 MiB pages on node 0",
       .shape = "two_socket_smt",
       .setup = [](FixtureHost& h) { h.Hugepages(0, true, 512, 500); },
       .want = R"({"nodeinfo":{"cpuinfo":{"cat":true,"cps":"2","numanodes":"2","sockets":"2",)"
               R"("totalprocessors":"8","tpc":"2"},"numa":[{"cpus":[[0,4],[1,5]],"hugepages":)"
               R"([{"count":512,"free":500,"type":"2M"},{"count":0,"free":0,"type":"1G"}],)"
               R"("memory":{"free":"14012M","total":"15937M"},"name":"0"},)"
               R"({"cpus":[[2,6],[3,7]],)" + noHugepages() +
               R"(,"memory":{"free":"15520M","total":"16125M"},"name":"1"}]}})"},
      {.name = "two sockets with SMT in one node", .shape = "two_socket_smt_one_node",
       .setup = [](FixtureHost& h) { h.Hugepages(0, false, 4, 1); },
       .want = R"({"nodeinfo":{"cpuinfo":{"cat":true,"cps":"2","numanodes":"1","sockets":"2",)"
               R"("totalprocessors":"8","tpc":"2"},"numa":[{"cpus":[[0,4],[1,5],[2,6],[3,7]],)"
               R"("hugepages":[{"count":0,"free":0,"type":"2M"},{"count":4,"free":1,)"
               R"("type":"1G"}],"memory":{"free":"29532M","total":"32062M"},"name":"0"}]}})"},
      {.name = "one socket, two cores, two threads", .shape = "single_node",
       .want = R"({"nodeinfo":{"cpuinfo":{"cat":false,"cps":"2","numanodes":"1","sockets":"1",)"
               R"("totalprocessors":"4","tpc":"2"},"numa":[{"cpus":[[0,2],[1,3]],)" +
               noHugepages() + R"(,"memory":{"free":"6000M","total":"7900M"},"name":"0"}]}})"},
      {.name = "nodes numbered 0 and 2, an offline CPU", .shape = "offline_sparse",
       .want = R"({"nodeinfo":{"cpuinfo":{"cat":false,"cps":"4","numanodes":"2","sockets":"1",)"
               R"("totalprocessors":"4","tpc":"1"},"numa":[{"cpus":[[0],[1]],)" +
               noHugepages() + R"(,"memory":{"free":"3000M","total":"3950M"},"name":"0"},)" +
               R"({"cpus":[],)" + noHugepages() +
               R"(,"memory":{"free":"M","total":"M"},"name":"1"}]}})"},
      {.name = "no lscpu", .shape = "single_node",
       .setup = [](FixtureHost& h) { h.Program("lscpu", ""); },
       .want = R"({"nodeinfo":{"cpuinfo":{"cat":false,"cps":"","numanodes":"","sockets":"",)"
               R"("totalprocessors":"","tpc":""},"numa":null}})"},
      {.name = "no numactl", .shape = "single_node",
       .setup = [](FixtureHost& h) { h.Program("numactl", ""); },
       .want = R"({"nodeinfo":{"cpuinfo":{"cat":false,"cps":"2","numanodes":"1","sockets":"1",)"
               R"("totalprocessors":"4","tpc":"2"},"numa":[{"cpus":[],)" + noHugepages() +
               R"(,"memory":{"free":"M","total":"M"},"name":"0"}]}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureHost host(row.shape);
    // Rows that leave setup out hold an empty std::function, and calling that would throw.
    if (row.setup) row.setup(host);
    // The plugin keeps only a reference to the shell, so the host is declared first and outlives
    // it.
    Nodeinfo plugin(host.GetRoots(), host.GetShell());
    EXPECT_EQ(plugin.GetServerNodeInfo(), row.want);
  }
}

// Every command of one description, in the order it runs, for a host with two nodes.
TEST(NodeinfoTest, CommandsInOrder) {
  testsupport::FakeShell sh;
  // Only the node count gets an answer, since it alone decides how many commands run: 7 for the
  // host and 7 for each of 2 nodes, 21 in all.
  sh.Answer("lscpu | grep -m 1 -i 'numa' | awk '{print $3}' 2>/dev/null", "2\n");
  Nodeinfo plugin(Roots{}, sh);
  (void)plugin.GetServerNodeInfo();
  std::vector<std::string> want = {
      "cat /proc/cpuinfo | grep -i 'skylake' 2>/dev/null",
      "lscpu | grep -m 1 -i 'socket(s)' | awk '{print $2}' 2>/dev/null",
      "lscpu | grep -m 1 -i 'core(s)' | awk '{print $4}' 2>/dev/null",
      "lscpu | grep -m 1 -i 'numa' | awk '{print $3}' 2>/dev/null",
      "lscpu | grep -m 1 -i 'thread(s)' | awk '{print $4}' 2>/dev/null",
      "lscpu | grep -m 1 -i 'cpu(s)' | awk '{print $2}' 2>/dev/null",
      "cat /proc/cpuinfo | grep -E '^processor|^core id|^physical id'  | awk '{print $NF}' "
      "2>/dev/null",
  };
  // Within a node the CPUs come first, then size, free, and the total and free counts of the 2M
  // and then the 1G pages.
  for (const char* n : {"0", "1"}) {
    const std::string node = n;
    const std::string hp = "cat /sys/devices/system/node/node" + node + "/hugepages/hugepages-";
    for (const std::string& cmd : {
             "numactl --hardware | grep 'node " + node + " cpus' | awk '{for(i=4;i<=NF;i++)print $i}'",
             "numactl --hardware | grep 'node " + node + " size' | awk '{print $ 4}' 2>/dev/null",
             "numactl --hardware | grep 'node " + node + " free' | awk '{print $ 4}' 2>/dev/null",
             hp + "2048kB/nr_hugepages 2>/dev/null",
             hp + "2048kB/free_hugepages 2>/dev/null",
             hp + "1048576kB/nr_hugepages 2>/dev/null",
             hp + "1048576kB/free_hugepages 2>/dev/null",
         }) {
      want.push_back(cmd);
    }
  }
  EXPECT_EQ(sh.Calls(), want);
}

// Probe texts travel into the document escaped the way the JSON consumers expect.
TEST(NodeinfoTest, EscapesTextsAndReportsFailedSizes) {
  testsupport::FakeShell sh;
  sh.Answer("lscpu | grep -m 1 -i 'numa' | awk '{print $3}' 2>/dev/null", "1\n");
  sh.Answer("lscpu | grep -m 1 -i 'cpu(s)' | awk '{print $2}' 2>/dev/null",
            " <8>&\xe2\x80\xa8\xe2\x80\xa9\xff\"\\\x01\xc3\xa9\n");
  sh.Answer("numactl --hardware | grep 'node 0 size' | awk '{print $ 4}' 2>/dev/null", "",
            "exit status 2");
  sh.Answer("numactl --hardware | grep 'node 0 free' | awk '{print $ 4}' 2>/dev/null", " 60 \n");
  Nodeinfo plugin(Roots{}, sh);
  std::string doc = plugin.GetServerNodeInfo();
  EXPECT_NE(doc.find(R"("totalprocessors":"\u003c8\u003e\u0026\u2028\u2029\ufffd\"\\\u0001)"
                     "\xc3\xa9\""),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("memory":{"free":"60M","total":"exit status 2M"})"), std::string::npos)
      << doc;
}

// Overlapping calls on an unchanged host give byte-identical documents.
TEST(NodeinfoTest, OverlappingCallsAgree) {
  FixtureHost host("two_socket_smt");
  Nodeinfo plugin(host.GetRoots(), host.GetShell());
  std::string a, b;
  // Each call writes its own string, and join comes before the comparison, so a is complete when
  // it is read.
  std::thread t([&] { a = plugin.GetServerNodeInfo(); });
  b = plugin.GetServerNodeInfo();
  t.join();
  EXPECT_EQ(a, b);
  // Two empty strings would also be equal.
  EXPECT_FALSE(a.empty());
}

// The RPC face: the registered service answers the document in resourceinfo.node.
TEST(NodeinfoTest, ServesThroughRPC) {
  FixtureHost host("single_node");
  Nodeinfo plugin(host.GetRoots(), host.GetShell());
  EXPECT_EQ(plugin.Name(), "nodeinfo");
  grpc::ServerBuilder builder;
  // An Error converts to true on failure, so ASSERT_FALSE means success. The service has to be
  // registered before BuildAndStart.
  ASSERT_FALSE(plugin.Register(builder));
  ASSERT_FALSE(plugin.Init());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // The in-process channel needs no listening port.
  auto stub = ::nodeinfo::NodeInfoAPI::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  grpc::ClientContext ctx;
  ::nodeinfo::GetServerNodeInfoResponse reply;
  grpc::Status st = stub->GetServerNodeInfo(&ctx, ::nodeinfo::GetServerNodeInfoRequset(), &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(reply.has_resourceinfo());
  // The document is built anew here and matches because the fixture host has not changed.
  EXPECT_EQ(reply.resourceinfo().node(), plugin.GetServerNodeInfo());
  server->Shutdown();
}

}  // namespace
}  // namespace tarvi::plugins::nodeinfo
