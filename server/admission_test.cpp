/*
 * Runs Admits over a table of policies and peers. A fixture tree takes the place of /proc, so a
 * row's pid decides whether the fallback to the status file finds a group list.
 */
#include "server/admission.h"

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::server {
namespace {

TEST(AdmissionTest, Admits) {
  testsupport::FixtureTree tree;
  // Process 300's status tells its groups; 301 has none to read.
  tree.File("proc/300/status", "Name:\tctl\nGroups:\t27 1500\n");
  const CallerPolicy rootOnly{.self = 0};
  const CallerPolicy group{.group = 1500, .groupName = "tarvic", .self = 0};
  // No group is set, so uid 990 can get in only by matching `self`.
  const CallerPolicy ownUser{.self = 990};
  using Groups = std::optional<std::vector<gid_t>>;
  // Leaving `groups` out means the socket told nothing, which is what lets Admits turn to the
  // status file; a list that is present, however short, rules that out.
  auto unixPeer = [](pid_t pid, uid_t uid, gid_t gid, Groups groups = std::nullopt) {
    return Peer{.local = true, .pid = pid, .uid = uid, .gid = gid, .groups = std::move(groups)};
  };
  struct Row {
    const char* name;
    CallerPolicy policy;
    Peer peer;
    bool want;
  };
  // The two rows with pid 300 differ only in the socket's list: {4} is final and refuses the peer,
  // while no list leads to the file's "27 1500" and admits it. Under rootOnly a gid of 1500 does
  // not help, since without a policy group the gid is not compared.
  const Row rows[] = {
      {.name = "root", .policy = rootOnly, .peer = unixPeer(5, 0, 0), .want = true},
      {.name = "a user, root alone",
       .policy = rootOnly,
       .peer = unixPeer(5, 1000, 1500),
       .want = false},
      {.name = "the daemon's own user",
       .policy = ownUser,
       .peer = unixPeer(5, 990, 990),
       .want = true},
      {.name = "tcp: no credentials to check",
       .policy = rootOnly,
       .peer = Peer{.address = "10.0.0.1:4000"},
       .want = true},
      {.name = "primary group", .policy = group, .peer = unixPeer(5, 1000, 1500), .want = true},
      {.name = "supplementary group from the socket",
       .policy = group,
       .peer = unixPeer(5, 1000, 1000, std::vector<gid_t>{4, 1500}),
       .want = true},
      {.name = "the socket's groups are the word, not the status file",
       .policy = group,
       .peer = unixPeer(300, 1000, 1000, std::vector<gid_t>{4}),
       .want = false},
      {.name = "supplementary group from the status file",
       .policy = group,
       .peer = unixPeer(300, 1000, 1000),
       .want = true},
      {.name = "no status file", .policy = group, .peer = unixPeer(301, 1000, 1000), .want = false},
      {.name = "outside our PID namespace",
       .policy = group,
       .peer = unixPeer(0, 1000, 1000),
       .want = false},
      {.name = "another group", .policy = group, .peer = unixPeer(5, 1000, 27), .want = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Admits(row.policy, row.peer, tree.GetRoots()), row.want);
  }
}

}  // namespace
}  // namespace tarvi::server
