/*
 * Runs the isolation command line through IsolationHost and compares the exit status and both
 * printed streams exactly. One test names a socket path with no file, one adds sockets that never
 * answer under a one-second timeout, and one compares help and usage errors with the constants
 * below. Each Run overwrites the host's out and err, so a row must be checked before the next one
 * runs.
 */
#include "cmd/tarvictl/commands/isolation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "cmd/tarvictl/commands/isolation_host.h"

namespace tarvi::tarvictl::commands {
namespace {

// Compared byte for byte with the printed help, so the usage strings of the subcommands are
// repeated here; changing one, in ListCommand for instance, means changing it here too.
const char kIsolationHelp[] =
    "NAME:\n"
    "   tarvictl isolation - see, repair and check the CPU isolation records\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation command [command options] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "   list     list the isolation records: container ID and CPUs\n"
    "   create   isolate CPUS (a CPU list such as 2-5,8) for container ID, as the hook does\n"
    "   destroy  give back the CPUs of container ID, as the hook does\n"
    "   check    list tasks of this host still allowed on isolated CPUs (status 1 when any, 2 "
    "when it cannot tell)\n"
    "   status   one line per CPU: online or not, the record holding it or host, the tasks "
    "allowed on it, the IRQs it serves where interrupts are steered, and where the kernel counts "
    "noise the holder's share of an isolated CPU and the switches onto it by kind since the "
    "record; totals last\n"
    "   help, h  Shows a list of commands or help for one command\n";

// The words "one array" come from the doc string ListCommand passes to OutputOption.
const char kListHelp[] =
    "NAME:\n"
    "   tarvictl isolation list - list the isolation records: container ID and CPUs\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation list [command options]\n"
    "\n"
    "OPTIONS:\n"
    "   --output value  what to print: text (one line each) or json (one array) (default: "
    "\"text\")\n";

// status prints one JSON object, not an array as list and check do.
const char kStatusHelp[] =
    "NAME:\n"
    "   tarvictl isolation status - one line per CPU: online or not, the record holding it or "
    "host, the tasks allowed on it, the IRQs it serves where interrupts are steered, and where "
    "the kernel counts noise the holder's share of an isolated CPU and the switches onto it by "
    "kind since the record; totals last\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation status [command options]\n"
    "\n"
    "OPTIONS:\n"
    "   --output value  what to print: text (one line each) or json (one object) (default: "
    "\"text\")\n"
    "   --watch value   redraw every SECONDS with the noise figures of the last interval (0: "
    "once, with the figures since each record) (default: \"0\")\n";

// The USAGE line ends in the argsUsage of CreateCommand. As manual is a switch, no "value" follows
// its name.
const char kCreateHelp[] =
    "NAME:\n"
    "   tarvictl isolation create - isolate CPUS (a CPU list such as 2-5,8) for container ID, as "
    "the hook does\n"
    "\n"
    "USAGE:\n"
    "   tarvictl isolation create [command options] ID CPUS\n"
    "\n"
    "OPTIONS:\n"
    "   --manual  keep the record although no runtime state root holds ID, until destroy "
    "removes it (default: false)\n";

// The fixture tree has no none.sock, so each command stops at NewClient. No timeout is given, so
// the wait is the host's dialLimit of 300ms, which keeps the rows short.
TEST(IsolationTest, WithoutADaemon) {
  IsolationHost h;
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  // check ends with 2 because its status 1 already means that tasks were found on isolated CPUs.
  const Row rows[] = {
      {{"isolation", "list"}, 1},
      {{"isolation", "create", "c1", "1"}, 1},
      {{"isolation", "destroy", "c1"}, 1},
      {{"isolation", "check"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    EXPECT_EQ(h.Run(row.args, "none.sock"), row.status);
    EXPECT_EQ(h.err, "failed to get new client:failed to dial \"" + h.tree.Path("none.sock") +
                         "\": context deadline exceeded\n");
    EXPECT_EQ(h.out, "");
  }
}

// A timeout on the command line bounds connecting too: with the client library's minute to
// connect, each command still gives up once its second is over, as it does without a daemon.
TEST(IsolationTest, TimeoutCoversConnecting) {
  IsolationHost h;
  // Replaces the host's 300ms, under which the commands would give up quickly even if the timeout
  // were ignored.
  h.dialLimit = client::kDialLimit;
  // A socket file nobody serves and one whose owner never answers, besides no file at all.
  int stale = testsupport::BindUnix(h.tree.Path("stale.sock"));
  int silent = testsupport::BindUnix(h.tree.Path("silent.sock"));
  // Once listening, the kernel completes connects to this socket by itself although nothing here
  // accepts them, so the client is left waiting for an answer.
  ASSERT_EQ(listen(silent, 4), 0);
  struct Row {
    std::vector<std::string> args;
    const char* sock;
    int status;
  };
  const Row rows[] = {
      {{"isolation", "list"}, "none.sock", 1},
      {{"isolation", "create", "c1", "1"}, "none.sock", 1},
      {{"isolation", "destroy", "c1"}, "stale.sock", 1},
      {{"isolation", "check"}, "silent.sock", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    // The timeout is a global option and must stand before the command words; after create it is
    // refused, as HelpAndUsage shows.
    std::vector<std::string> args = {"--timeout", "1s"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // The steady clock keeps a change of the system time out of the measurement. Ten seconds
    // leaves slack for a loaded machine but is well below the library's minute, so a command that
    // ignored its 1s would fail.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.Run(args, row.sock), row.status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "connecting waited past the timeout";
    EXPECT_EQ(h.err, "failed to get new client:failed to dial \"" + h.tree.Path(row.sock) +
                         "\": context deadline exceeded\n");
    EXPECT_EQ(h.out, "");
  }
  // Held open until here so that silent.sock keeps listening through the last row.
  close(stale);
  close(silent);
}

TEST(IsolationTest, HelpAndUsage) {
  IsolationHost h;
  const std::string isoHelp = kIsolationHelp, listHelp = kListHelp, createHelp = kCreateHelp,
                    statusHelp = kStatusHelp;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Help goes to standard output with status 0. A usage error goes there too, as its reason
  // followed by the help of the command that refused it, with status 1: --output before list is
  // refused by isolation, so isolation's help follows. An unknown topic goes to standard error
  // with status 3.
  const Row rows[] = {
      {{"isolation"}, 0, isoHelp, ""},
      {{"isolation", "--help"}, 0, isoHelp, ""},
      {{"isolation", "help"}, 0, isoHelp, ""},
      {{"help", "isolation"}, 0, isoHelp, ""},
      {{"isolation", "h", "list"}, 0, listHelp, ""},
      {{"isolation", "list", "-h"}, 0, listHelp, ""},
      {{"isolation", "create", "--help"}, 0, createHelp, ""},
      {{"isolation", "status", "--help"}, 0, statusHelp, ""},
      {{"isolation", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"isolation", "help", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"isolation", "--output", "json", "list"}, 1,
       "Incorrect Usage: flag provided but not defined: -output\n\n" + isoHelp, ""},
      {{"isolation", "list", "--output", "yaml"}, 1,
       "Incorrect Usage: invalid value \"yaml\" for flag -output: want text or json\n\n" +
           listHelp,
       ""},
      {{"isolation", "list", "extra"}, 1,
       "Incorrect Usage: list takes 0 arguments, got 1\n\n" + listHelp, ""},
      {{"isolation", "create", "c1"}, 1,
       "Incorrect Usage: create takes 2 arguments, got 1\n\n" + createHelp, ""},
      {{"isolation", "create", "c1", "1", "--timeout", "5s"}, 1,
       "Incorrect Usage: flag provided but not defined: -timeout\n\n" + createHelp, ""},
  };
  for (const Row& row : rows) {
    // The first row has a single word, so args[1], the label used in the tests above, would read
    // past its end.
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(h.Run(row.args), row.status);
    EXPECT_EQ(h.out, row.out);
    EXPECT_EQ(h.err, row.err);
  }
  // The fake daemon is serving here, so the empty list shows that the malformed create rows ended
  // before any create call.
  EXPECT_TRUE(h.daemon.Creates().empty());
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
