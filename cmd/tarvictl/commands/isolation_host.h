#pragma once

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tarvictl/commands/isolation.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

// Test-only: what the tests of the isolation commands run them against.
namespace tarvi::tarvictl::commands {

/// A host in a fixture tree (a root cpuset of CPUs 0-7, a proc tree whose task masks live in a
/// fake) and a fake daemon on its socket; runs tarvictl against them.
struct IsolationHost {
  testsupport::FixtureTree tree;
  testsupport::FakeAffinity masks;
  testsupport::FakeDaemon daemon;
  std::string out, err;
  int frames = 0;                               // frames status --watch draws
  std::chrono::milliseconds dialLimit{300};     // how long connecting may wait
  std::function<void()> betweenFrames = [] {};  // runs before each frame

  IsolationHost() {
    tree.Mount("sys/fs/cgroup/cpuset", CGROUP_SUPER_MAGIC);
    tree.File("sys/fs/cgroup/cpuset/cpuset.cpus", "0-7\n");
    tree.File("sys/fs/cgroup/cpuset/cpuset.mems", "0\n");
    EXPECT_TRUE(daemon.Serve(tree.Path("d.sock")));
  }
  // One thread of a process in the proc tree, allowed on cpus.
  void thread(pid_t pid, pid_t tid, const std::vector<uint32_t>& cpus,
              const std::string& comm = "worker") {
    tree.File("proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat",
              std::to_string(tid) + " (" + comm + ") S 1 1 1 0 -1 4194560 0 0 0 0 1 1\n");
    masks.Add(tid, cpus);
  }
  // Runs tarvictl on `args` against the daemon at `sock`; keeps what it printed in out and err
  // and returns its exit status.
  int Run(std::vector<std::string> args, const std::string& sock = "d.sock") {
    App app{.name = "tarvictl",
            .helpName = "tarvictl",
            .version = "0.2",
            .usage = "tarvic CLI",
            .commands = {Isolation(IsolationDeps{.roots = tree.GetRoots(),
                                                 .affinity = &masks,
                                                 .dialLimit = dialLimit,
                                                 .workers = 2,
                                                 .pause = [this](std::chrono::milliseconds) {
                                                   betweenFrames();
                                                   return frames-- > 0;
                                                 }})}};
    args.insert(args.begin(), {"-a", tree.Path(sock)});
    std::ostringstream o, e;
    testsupport::LogCapture quiet;
    int status = tarvictl::Run(app, args, o, e);
    out = o.str();
    err = e.str();
    return status;
  }
};

}  // namespace tarvi::tarvictl::commands
