#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/fake_affinity.h"
#include "testsupport/fixture_tree.h"

// Fixture proc trees: tasks with stat lines as the kernel writes them, and their masks in a
// FakeAffinity.
namespace tarvi::testsupport {

/// A stat line as the kernel writes it, with the given command name, flags word and start time.
inline std::string StatLine(pid_t pid, const std::string& comm, uint64_t flags,
                            uint64_t start = 4242) {
  return std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " +
         std::to_string(pid) + " 0 -1 " + std::to_string(flags) +
         " 120 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(start) + " 1000 100\n";
}

/// Flags of an ordinary user task (PF_RANDOMIZE only).
inline constexpr uint64_t kUserFlags = 0x00400000;

/// Adds a process and its threads (the main thread included in tids, as the kernel lists it) to
/// the fixture proc tree and to the fake, every thread allowed on `cpus`.
inline void AddProcess(const FixtureTree& tree, FakeAffinity& fake, pid_t pid,
                       const std::vector<pid_t>& tids, const std::vector<uint32_t>& cpus,
                       uint64_t flags = kUserFlags, const std::string& comm = "sleeper") {
  const std::string dir = "proc/" + std::to_string(pid);
  tree.File(dir + "/stat", StatLine(pid, comm, flags));
  tree.Dir(dir + "/task");
  fake.Add(pid, cpus);
  for (pid_t tid : tids) {
    tree.File(dir + "/task/" + std::to_string(tid) + "/stat", StatLine(tid, comm, flags));
    fake.Add(tid, cpus);
  }
}

}  // namespace tarvi::testsupport
