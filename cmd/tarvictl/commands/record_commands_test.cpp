/*
 * Drives the list, create and destroy subcommands end to end against a fake daemon and compares
 * exit status, both output streams and the calls the daemon received. Each test sets up the daemon
 * of its own IsolationHost first and then runs command lines. The output strings hold the latest
 * run alone, while the daemon's call log grows over the whole test.
 */
#include "cmd/tarvictl/commands/record_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/isolation_host.h"
#include "testsupport/fake_daemon.h"

namespace tarvi::tarvictl::commands {
namespace {

using testsupport::FakeDaemon;

TEST(IsolationTest, ListPrintsRecordsSortedByID) {
  IsolationHost h;
  // IDs and CPUs are both out of order and b names CPU 3 twice, so b must come out second as
  // 1-3,5. With no CPUs, c keeps its tab and an empty column.
  h.daemon.SetRecords({{"b", {5, 3, 1, 2, 3}}, {"a", {4}}, {"c", {}}});
  ASSERT_EQ(h.Run({"isolation", "list"}), 0) << h.err;
  EXPECT_EQ(h.out, "a\t4\nb\t1-3,5\nc\t\n");

  ASSERT_EQ(h.Run({"isolation", "list", "--output", "json"}), 0) << h.err;
  EXPECT_EQ(h.out.back(), '\n');
  nlohmann::json doc = nlohmann::json::parse(h.out);
  EXPECT_EQ(doc,
            nlohmann::json::parse(
                R"([{"id":"a","cpus":[4]},{"id":"b","cpus":[1,2,3,5]},{"id":"c","cpus":[]}])"));

  // With no records JSON is still a document, an empty array, while the text form prints nothing
  // at all.
  h.daemon.SetRecords({});
  ASSERT_EQ(h.Run({"isolation", "list", "--output=json"}), 0);
  EXPECT_EQ(h.out, "[]\n");
  ASSERT_EQ(h.Run({"isolation", "list"}), 0);
  EXPECT_EQ(h.out, "");
}

// A record kept by hand carries a third column; the others keep their lines.
TEST(IsolationTest, ListMarksManualRecords) {
  IsolationHost h;
  h.daemon.SetRecords({{"test", {1}}, {"a", {4}}});
  ::cpuiso::GetCPUIsolationAuditResponse audit;
  // Only test is named by the audit. In JSON the record a has no "manual" key at all, rather than
  // a false one.
  audit.add_manual("test");
  h.daemon.SetAudit(audit);
  ASSERT_EQ(h.Run({"isolation", "list"}), 0) << h.err;
  EXPECT_EQ(h.out, "a\t4\ntest\t1\tmanual\n");
  ASSERT_EQ(h.Run({"isolation", "list", "--output", "json"}), 0) << h.err;
  EXPECT_EQ(nlohmann::json::parse(h.out),
            nlohmann::json::parse(
                R"([{"id":"a","cpus":[4]},{"id":"test","cpus":[1],"manual":true}])"));
}

TEST(IsolationTest, CreateManual) {
  IsolationHost h;
  EXPECT_EQ(h.Run({"isolation", "create", "c1", "1"}), 0) << h.err;
  EXPECT_EQ(h.Run({"isolation", "create", "--manual", "test", "2"}), 0) << h.err;
  // The flag is accepted after the positional arguments as well as before them.
  EXPECT_EQ(h.Run({"isolation", "create", "test2", "3", "--manual"}), 0) << h.err;
  EXPECT_EQ(h.daemon.ManualFlags(), (std::vector<bool>{false, true, true}));
  // The flag takes no value. The refusal comes before any RPC, so the log stays at three creates.
  EXPECT_EQ(h.Run({"isolation", "create", "--manual=yes", "test", "2"}), 1);
  EXPECT_EQ(h.daemon.ManualFlags().size(), 3u);
}

TEST(IsolationTest, CreateAndDestroy) {
  IsolationHost h;
  EXPECT_EQ(h.Run({"isolation", "create", "c1", "1-3"}), 0) << h.err;
  EXPECT_EQ(h.Run({"isolation", "destroy", "c1"}), 0) << h.err;
  EXPECT_EQ(h.out + h.err, "");
  EXPECT_EQ(h.daemon.Creates(), (std::vector<FakeDaemon::Record>{{"c1", {1, 2, 3}}}));
  EXPECT_EQ(h.daemon.Destroys(), std::vector<std::string>{"c1"});

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {.name = "CPU 0", .args = {"create", "c2", "0-1"}, .err = "Contain 0 core\n"},
      {.name = "not on the host",
       .args = {"create", "c2", "9"},
       .err = "requested CPUs are not available - requested 9, available:0-7\n"},
      {.name = "not a list", .args = {"create", "c2", "5-3"}, .err = "invalid format: 5-3\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"isolation"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_EQ(h.err, row.err);
    EXPECT_EQ(h.out, "");
  }
  // The one create is that of c1 at the top of the test; the three refused rows add none.
  EXPECT_EQ(h.daemon.Creates().size(), 1u) << "nothing refused reaches the daemon";

  h.daemon.SetStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "container not exist"));
  EXPECT_EQ(h.Run({"isolation", "destroy", "c1"}), 1);
  EXPECT_EQ(h.err, "rpc error: code = Unknown desc = container not exist\n");
  // This status stays in force for both runs below. Its message ends in a space, which must
  // survive into the printed error.
  h.daemon.SetStatus(
      grpc::Status(grpc::StatusCode::UNKNOWN, "conflict happened in data of isolation "));
  EXPECT_EQ(h.Run({"isolation", "create", "c1", "2"}), 1);
  EXPECT_EQ(h.err, "rpc error: code = Unknown desc = conflict happened in data of isolation \n");
  EXPECT_EQ(h.Run({"isolation", "list"}), 1);
  EXPECT_EQ(h.err, "rpc error: code = Unknown desc = conflict happened in data of isolation \n");
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
