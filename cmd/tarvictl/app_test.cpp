/*
 * Drives tarvictl::Run in memory with a single nodeinfo command whose action records what reached
 * it. The harness builds the App anew for each call, collects the globals seen by the hook and the
 * action, and keeps both output streams as text. The tables compare status, out and err exactly,
 * so a change to the wording, padding or order of the help has to be made here too.
 */
#include "cmd/tarvictl/app.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvi::tarvictl {
namespace {

using std::chrono::seconds;

// The columns follow the widest cell plus two blanks: "nodeinfo" has 8 characters, so the usages
// start 10 after the indent; "--address value, -a value" has 25, so the option texts start 27
// after it.
const char kAppHelp[] =
    "NAME:\n"
    "   tarvictl - tarvic CLI\n"
    "\n"
    "USAGE:\n"
    "   tarvictl [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   0.2\n"
    "\n"
    "COMMANDS:\n"
    "   nodeinfo  get server node info\n"
    "   help, h   Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --address value, -a value  address for tarvicd's GRPC server (default: "
    "\"/run/tarvicd/tarvicd.sock\")\n"
    "   --debug                    output debug messages in log\n"
    "   --timeout value            total timeout for tarvictl commands. If specify timeout <= 0, "
    "will use default value instead (default: 1m0s)\n"
    "   --help, -h                 show help\n"
    "   --version, -v              print the version\n";

// The command has no options and leaves argsUsage and nargs at their defaults, hence
// "[arguments...]" and no OPTIONS part.
const char kNodeinfoHelp[] =
    "NAME:\n"
    "   tarvictl nodeinfo - get server node info\n"
    "\n"
    "USAGE:\n"
    "   tarvictl nodeinfo [arguments...]\n";

// Runs the application with a nodeinfo command that records what it was given.
struct harness {
  // These three lists grow with every Run, while out and err are replaced, so a test that counts
  // calls needs a new harness for each row.
  std::vector<Globals> ran;
  std::vector<std::vector<std::string>> ranArgs;
  std::vector<Globals> before;
  // Returned by the action; left empty it means status 0.
  std::optional<ExitError> result;
  std::string out, err;

  int Run(const std::vector<std::string>& args) {
    App app{.name = "tarvictl",
            .helpName = "tarvictl",
            .version = "0.2",
            .usage = "tarvic CLI",
            .commands = {Command{.name = "nodeinfo",
                                 .usage = "get server node info",
                                 .action =
                                     [this](const Globals& g, const Invocation& a,
                                            std::ostream& o) {
                                       ran.push_back(g);
                                       ranArgs.push_back(a.args);
                                       o << "{}\n";
                                       return result;
                                     }}},
            .before = [this](const Globals& g) { before.push_back(g); }};
    std::ostringstream o, e;
    // The qualifier is needed: inside this struct a plain Run names the member, which hides the
    // free function.
    int status = tarvictl::Run(app, args, o, e);
    out = o.str();
    err = e.str();
    return status;
  }
};

TEST(AppTest, GlobalOptionsReachTheCommand) {
  struct Row {
    std::vector<std::string> args;
    std::string address;
    bool debug;
    seconds timeout;
    bool timeoutGiven = true;
  };
  // A timeout of 0 or -5s reaches the command as given; Run does not put the default in its place.
  // The "-5s" is taken as the option's value despite its dash, and a "--" before the command ends
  // the global options.
  const Row rows[] = {
      {{"nodeinfo"}, "/run/tarvicd/tarvicd.sock", false, seconds(60), false},
      {{"-a", "/tmp/other.sock", "nodeinfo"}, "/tmp/other.sock", false, seconds(60), false},
      {{"--address=/tmp/x.sock", "--debug", "nodeinfo"}, "/tmp/x.sock", true, seconds(60), false},
      {{"--timeout", "0", "nodeinfo"}, "/run/tarvicd/tarvicd.sock", false, seconds(0)},
      {{"-timeout", "-5s", "nodeinfo"}, "/run/tarvicd/tarvicd.sock", false, seconds(-5)},
      {{"--timeout=1m30s", "--", "nodeinfo", "extra"}, "/run/tarvicd/tarvicd.sock", false,
       seconds(90)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    harness h;
    ASSERT_EQ(h.Run(row.args), 0) << h.out << h.err;
    // An assertion that stops the test, since ran[0] is read next.
    ASSERT_EQ(h.ran.size(), 1u);
    EXPECT_EQ(h.ran[0].address, row.address);
    EXPECT_EQ(h.ran[0].debug, row.debug);
    EXPECT_EQ(h.ran[0].timeout, row.timeout);
    EXPECT_EQ(h.ran[0].timeoutGiven, row.timeoutGiven);
    EXPECT_EQ(h.before.size(), 1u) << "the before-hook runs ahead of the command";
    EXPECT_EQ(h.out, "{}\n");
    EXPECT_EQ(h.err, "");
  }
}

TEST(AppTest, OutcomesWithoutTheCommand) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string appHelp = kAppHelp;
  const std::string nodeinfoHelp = kNodeinfoHelp;
  // Status 1 is a usage error, written to out together with the help; status 3 is an unknown
  // command or topic, written to err alone. In the last row reorderArgs moves "-x" ahead of
  // "extra", which is why it is refused and not passed on as an argument.
  const Row rows[] = {
      {{}, 0, appHelp, ""},
      {{"--help"}, 0, appHelp, ""},
      {{"-h", "nodeinfo"}, 0, appHelp, ""},
      {{"help"}, 0, appHelp, ""},
      {{"h"}, 0, appHelp, ""},
      {{"help", "nodeinfo"}, 0, nodeinfoHelp, ""},
      {{"nodeinfo", "--help"}, 0, nodeinfoHelp, ""},
      {{"--version"}, 0, "tarvictl version 0.2\n", ""},
      {{"-v", "nodeinfo"}, 0, "tarvictl version 0.2\n", ""},
      {{"bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"help", "bogus"}, 3, "", "No help topic for 'bogus'\n"},
      {{"--bogus", "nodeinfo"}, 1,
       "Incorrect Usage. flag provided but not defined: -bogus\n\n" + appHelp, ""},
      {{"--timeout", "soon", "nodeinfo"}, 1,
       "Incorrect Usage. invalid value \"soon\" for flag -timeout: parse error\n\n" + appHelp, ""},
      {{"--address"}, 1, "Incorrect Usage. flag needs an argument: -address\n\n" + appHelp, ""},
      {{"-a", "x", "--address", "y", "nodeinfo"}, 1,
       "Cannot use two forms of the same flag: address a\n" + appHelp, ""},
      {{"nodeinfo", "--timeout", "5s"}, 1,
       "Incorrect Usage: flag provided but not defined: -timeout\n\n" + nodeinfoHelp, ""},
      {{"nodeinfo", "extra", "-x"}, 1,
       "Incorrect Usage: flag provided but not defined: -x\n\n" + nodeinfoHelp, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    harness h;
    EXPECT_EQ(h.Run(row.args), row.status);
    EXPECT_EQ(h.out, row.out);
    EXPECT_EQ(h.err, row.err);
    EXPECT_TRUE(h.ran.empty());
  }
}

TEST(AppTest, CommandArgumentsAndExitErrors) {
  harness h;
  // Nothing moves here: "extra" and "-" are arguments, and "--" keeps "-x" behind it. The "--"
  // itself reaches the command as well.
  EXPECT_EQ(h.Run({"nodeinfo", "extra", "-", "--", "-x"}), 0);
  EXPECT_EQ(h.ranArgs.at(0), (std::vector<std::string>{"extra", "-", "--", "-x"}));

  harness failing;
  failing.result = ExitError{.message = "failed to get new client:boom", .code = -1};
  // The code -1 is brought into the range of an exit status, (-1 + 256) % 256 = 255.
  EXPECT_EQ(failing.Run({"nodeinfo"}), 255);
  EXPECT_EQ(failing.err, "failed to get new client:boom\n");
}

}  // namespace
}  // namespace tarvi::tarvictl
