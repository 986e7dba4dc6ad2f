/*
 * Follows a container's request from its configuration to the client's last check before sending.
 * Each row builds a spec, reads the request with oci::IsolationRequest, resolves it with
 * ResolveRequest and hands a resulting list to CreateCPUIsolation. Both the resolving and the
 * client read the host's CPUs from one fixture tree, so they judge a list against the same 0-3.
 * The three outcomes (request, list, error) are compared apart, which shows the step that went
 * wrong.
 */
#include "cmd/tarvigrip/request.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <optional>

#include "client/client.h"
#include "oci/request.h"
#include "testsupport/fixture_tree.h"

namespace tarvi::tarvigrip {
namespace {

// Keeps the %s of the message in request.cpp, so the expected text can be filled in for each
// cpuset.
const std::string kShared =
    "the container's cpuset %s is every CPU it may ask for; give the container exclusive CPUs, "
    "e.g. a Guaranteed pod with whole CPUs under the static CPU manager policy";

// Works on a copy, which leaves the template whole for the next row; 2 is the length of "%s".
std::string shared(const std::string& cpus) {
  std::string s = kShared;
  return s.replace(s.find("%s"), 2, cpus);
}

// From the configuration to what reaches the daemon: the request read, resolved, then through
// the checks every list passes before it is sent. A client without a connection fails its call,
// so a list that passed every check comes back as the closing connection's error.
TEST(RequestTest, FromConfigToDaemon) {
  const std::string sent =
      "rpc error: code = Canceled desc = grpc: the client connection is closing";
  const std::string ann = "tarvic.io/isolation-cores";
  // Carries a request beside the sandbox mark, so the row shows that the mark alone makes the
  // request come back empty.
  const std::map<std::string, std::string> containerdSandbox = {
      {"io.kubernetes.cri.container-type", "sandbox"}, {ann, "cpuset"}};
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::map<std::string, std::string> annotations;
    // Unset leaves the spec without linuxConfig, "" gives it an empty cpuset; a "cpuset" request
    // must fail with kErrNoCpuset for both.
    std::optional<std::string> cpuset;
    std::string wantRequest;
    std::string wantCpus;
    std::string wantErr;  // of resolving, else of the client's checks; "" when nothing is sent
  };
  // The comparison with every CPU is by set while the message quotes the configuration's text:
  // "3,2,1,0" equals 0-3 and is refused, yet appears as written. "0-1" and "2-5" differ from 0-3,
  // so they resolve and it is the client that refuses them.
  const Row rows[] = {
      {.name = "nothing asked", .cpuset = "2-3"},
      {.name = "env list",
       .env = {"ISOLATION_CORES=2-3"},
       .cpuset = "2-3",
       .wantRequest = "2-3",
       .wantCpus = "2-3",
       .wantErr = sent},
      {.name = "env cpuset",
       .env = {"ISOLATION_CORES=cpuset"},
       .cpuset = "2-3",
       .wantRequest = "cpuset",
       .wantCpus = "2-3",
       .wantErr = sent},
      {.name = "annotation list",
       .annotations = {{ann, "3"}},
       .wantRequest = "3",
       .wantCpus = "3",
       .wantErr = sent},
      {.name = "annotation cpuset",
       .annotations = {{ann, "cpuset"}},
       .cpuset = "1,3",
       .wantRequest = "cpuset",
       .wantCpus = "1,3",
       .wantErr = sent},
      {.name = "both: the environment wins",
       .env = {"ISOLATION_CORES=2"},
       .annotations = {{ann, "cpuset"}},
       .cpuset = "3",
       .wantRequest = "2",
       .wantCpus = "2",
       .wantErr = sent},
      {.name = "an empty environment entry wins too",
       .env = {"ISOLATION_CORES="},
       .annotations = {{ann, "2"}}},
      {.name = "an environment entry that is no request leaves the annotation",
       .env = {"ISOLATION_CORES=1=2"},
       .annotations = {{ann, "2"}},
       .wantRequest = "2",
       .wantCpus = "2",
       .wantErr = sent},
      {.name = "no cpuset",
       .env = {"ISOLATION_CORES=cpuset"},
       .wantRequest = "cpuset",
       .wantErr = kErrNoCpuset.Message()},
      {.name = "empty cpuset",
       .annotations = {{ann, "cpuset"}},
       .cpuset = "",
       .wantRequest = "cpuset",
       .wantErr = kErrNoCpuset.Message()},
      {.name = "cpuset of every CPU",
       .annotations = {{ann, "cpuset"}},
       .cpuset = "0-3",
       .wantRequest = "cpuset",
       .wantErr = shared("0-3")},
      {.name = "cpuset of every CPU, written out",
       .env = {"ISOLATION_CORES=cpuset"},
       .cpuset = "3,2,1,0",
       .wantRequest = "cpuset",
       .wantErr = shared("3,2,1,0")},
      {.name = "cpuset with CPU 0",
       .env = {"ISOLATION_CORES=cpuset"},
       .cpuset = "0-1",
       .wantRequest = "cpuset",
       .wantCpus = "0-1",
       .wantErr = "Contain 0 core"},
      {.name = "cpuset beyond the CPUs there are",
       .env = {"ISOLATION_CORES=cpuset"},
       .cpuset = "2-5",
       .wantRequest = "cpuset",
       .wantCpus = "2-5",
       .wantErr = "requested CPUs are not available - requested 2-5, available:0-3"},
      {.name = "containerd's sandbox container",
       .env = {"ISOLATION_CORES=2"},
       .annotations = containerdSandbox,
       .cpuset = "2"},
      {.name = "CRI-O's sandbox container",
       .annotations = {{"io.kubernetes.cri-o.ContainerType", "sandbox"}, {ann, "2"}}},
      {.name = "a pod's other container",
       .annotations = {{"io.kubernetes.cri.container-type", "container"}, {ann, "2"}},
       .wantRequest = "2",
       .wantCpus = "2",
       .wantErr = sent},
  };
  // A cgroup v1 cpuset hierarchy with CPUs 0-3 and memory node 0. The rows' numbers depend on it:
  // 0-3 has to be every CPU, and 2-5 has to reach past the end.
  testsupport::FixtureTree tree;
  tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", "0-3\n");
  tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0\n");
  tree.Mount("sys/fs/cgroup/cpuset", CGROUP_SUPER_MAGIC);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    oci::Spec spec;
    spec.process = oci::Process{.env = row.env};
    spec.annotations = row.annotations;
    if (row.cpuset) {
      spec.linuxConfig =
          oci::Linux{.resources = oci::LinuxResources{.cpu = oci::LinuxCPU{.cpus = *row.cpuset}}};
    }
    std::string request = oci::IsolationRequest(spec);
    EXPECT_EQ(request, row.wantRequest);
    Result<std::string> cpus = ResolveRequest(request, spec, tree.GetRoots());
    std::string err;
    if (!cpus.Ok()) {
      err = cpus.Err().Message();
    } else if (!cpus.Value().empty()) {
      client::Client c(std::shared_ptr<grpc::Channel>(), tree.GetRoots());
      err = c.CreateCPUIsolation({}, "4f3c2a1b99", cpus.Value()).Message();
    }
    // A failed resolve compares as "", so such rows leave wantCpus out; rows refused later by the
    // client still name the list that was resolved.
    EXPECT_EQ(cpus.Ok() ? cpus.Value() : "", row.wantCpus);
    EXPECT_EQ(err, row.wantErr);
  }
}

}  // namespace
}  // namespace tarvi::tarvigrip
