/*
 * Pins what the daemon's command line means and what its texts say. One test runs a table of
 * argument lists through ParseCommandLine and compares the action, the fault and the options; the
 * other checks the help page, the version line and the usage error text. Most expectations are
 * written out as literals instead of being taken from the code under test, so changing a default,
 * a refusal message or a quoted help text means changing it here too.
 */
#include "cmd/tarvicd/options.h"

#include <gtest/gtest.h>

namespace tarvi::tarvicd {
namespace {

// Each row is one command line with its full expected outcome. A field that a row leaves out is
// still compared, against its default in Row, so a Run row also proves that its arguments changed
// nothing else.
TEST(OptionsTest, ParsesTheCommandLine) {
  // Written out in full, so that a change of the default socket path fails here instead of passing
  // unnoticed.
  const std::string defListen = "unix:///run/tarvicd/tarvicd.sock";
  // The rows below use designated initializers, which have to follow this order of members; put a
  // new field where the rows can name it in sequence.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Action action;
    std::string listen, logLevel;
    // Empty when no --plugin is given, because the parser fills in no default list of plugins.
    std::vector<std::string> plugins;
    // Compared for every action, so rows that parse without error also require an empty fault.
    std::string fault;
    std::vector<std::string> runtimeRoots, containerCgroups;
    std::string metricsListen;
    // The defaults from here on repeat those the parser registers, so that only rows about these
    // options have to name them. A changed default in ParseCommandLine needs the same change here.
    std::string kernelEvents = "on";
    bool isolateIrqs = false;
    // Taken from the shared constant, so this expectation follows when the default priority
    // changes.
    int escapePriority = kDefaultEscapePriority;
    std::string reservedCpus;
    std::string strangers = "report";
    std::string socketGroup;
  };
  const Row rows[] = {
      {.name = "defaults",
       .args = {},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info"},
      {.name = "long and short listen",
       .args = {"--listen", "tcp://1.2.3.4:5", "-l", "x://y"},
       .action = Action::Run,
       .listen = "x://y",
       .logLevel = "info"},
      {.name = "equals form",
       .args = {"--log-level=DEBUG", "-listen=fd://"},
       .action = Action::Run,
       .listen = "fd://",
       .logLevel = "DEBUG"},
      {.name = "empty level",
       .args = {"--log-level", ""},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = ""},
      {.name = "plugin repeats and is never split",
       .args = {"--plugin", "cpuiso,nodeinfo", "-plugin", "nodeinfo"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .plugins = {"cpuiso,nodeinfo", "nodeinfo"}},
      {.name = "runtime roots and container cgroups repeat in order",
       .args = {"--runtime-root", "/x", "-runtime-root=/run/y", "--container-cgroup",
                "/sys/fs/cgroup/a/*", "--container-cgroup", "/sys/fs/cgroup/b,c/*"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .runtimeRoots = {"/x", "/run/y"},
       .containerCgroups = {"/sys/fs/cgroup/a/*", "/sys/fs/cgroup/b,c/*"}},
      {.name = "relative runtime root",
       .args = {"--runtime-root", "run/x"},
       .action = Action::UsageError,
       .fault = "invalid value \"run/x\" for flag -runtime-root: must be an absolute path"},
      {.name = "empty container cgroup",
       .args = {"--container-cgroup="},
       .action = Action::UsageError,
       .fault = "invalid value \"\" for flag -container-cgroup: must be an absolute path"},
      {.name = "runtime root without value",
       .args = {"--runtime-root"},
       .action = Action::UsageError,
       .fault = "flag needs an argument: -runtime-root"},
      {.name = "positional arguments ignored",
       .args = {"serve", "--listen", "x"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info"},
      {.name = "metrics endpoint",
       .args = {"--metrics-listen", "127.0.0.1:9464"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .metricsListen = "127.0.0.1:9464"},
      {.name = "kernel events off",
       .args = {"--kernel-events=off"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .kernelEvents = "off"},
      {.name = "kernel events neither on nor off",
       .args = {"--kernel-events", "auto"},
       .action = Action::UsageError,
       .fault = "invalid value \"auto\" for flag -kernel-events: must be on or off"},
      {.name = "interrupts steered",
       .args = {"--isolate-irqs"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .isolateIrqs = true},
      {.name = "interrupts not steered",
       .args = {"--isolate-irqs=false"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info"},
      {.name = "escape thread at a chosen priority",
       .args = {"--escape-priority", "20"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .escapePriority = 20},
      {.name = "escape thread an ordinary thread",
       .args = {"--escape-priority=0"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .escapePriority = 0},
      {.name = "escape priority out of range",
       .args = {"--escape-priority", "100"},
       .action = Action::UsageError,
       .fault = "invalid value \"100\" for flag -escape-priority: must be 0 (off) or a priority "
                "from 1 to 99"},
      {.name = "escape priority not a number",
       .args = {"--escape-priority", "high"},
       .action = Action::UsageError,
       .fault = "invalid value \"high\" for flag -escape-priority: must be 0 (off) or a priority "
                "from 1 to 99"},
      {.name = "reserved CPUs",
       .args = {"--reserved-cpus", "0-1,32-33"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .reservedCpus = "0-1,32-33"},
      {.name = "reserved CPUs not a list",
       .args = {"--reserved-cpus=1-x"},
       .action = Action::UsageError,
       .fault = "invalid value \"1-x\" for flag -reserved-cpus: must be a CPU list such as "
                "0-1,32-33"},
      {.name = "strangers moved",
       .args = {"--strangers=move"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .strangers = "move"},
      {.name = "strangers neither report nor move",
       .args = {"--strangers", "kill"},
       .action = Action::UsageError,
       .fault = "invalid value \"kill\" for flag -strangers: must be report or move"},
      {.name = "socket group",
       .args = {"--socket-group=tarvic"},
       .action = Action::Run,
       .listen = defListen,
       .logLevel = "info",
       .socketGroup = "tarvic"},
      {.name = "socket group that cannot be a group",
       .args = {"--socket-group", "a:b"},
       .action = Action::UsageError,
       .fault = "invalid value \"a:b\" for flag -socket-group: must be a group name or GID"},
      {.name = "help switch", .args = {"-h"}, .action = Action::Help},
      {.name = "help before version", .args = {"--version", "--help"}, .action = Action::Help},
      {.name = "help command", .args = {"help"}, .action = Action::Help},
      {.name = "help alias", .args = {"h"}, .action = Action::Help},
      {.name = "version", .args = {"-v"}, .action = Action::Version},
      {.name = "unknown option",
       .args = {"--bogus"},
       .action = Action::UsageError,
       .fault = "flag provided but not defined: -bogus"},
      {.name = "missing value",
       .args = {"--plugin"},
       .action = Action::UsageError,
       .fault = "flag needs an argument: -plugin"},
  };
  for (const Row& row : rows) {
    // The expectations below do not stop the loop, so this adds the row's name to a failure
    // message and shows which case it came from.
    SCOPED_TRACE(row.name);
    CommandLine cl = ParseCommandLine(row.args);
    EXPECT_EQ(cl.action, row.action);
    EXPECT_EQ(cl.fault, row.fault);
    // Rows for help, version and usage errors set no expected options. For "-h" the parser still
    // fills in the default listen address while the row's listen is empty, so going on would fail.
    if (row.action != Action::Run) continue;
    EXPECT_EQ(cl.options.listen, row.listen);
    EXPECT_EQ(cl.options.logLevel, row.logLevel);
    // Comparing whole vectors checks the number of entries and their order: "cpuiso,nodeinfo"
    // followed by "nodeinfo" has to stay two entries, with the comma kept inside the first.
    EXPECT_EQ(cl.options.plugins, row.plugins);
    EXPECT_EQ(cl.options.runtimeRoots, row.runtimeRoots);
    EXPECT_EQ(cl.options.containerCgroups, row.containerCgroups);
    EXPECT_EQ(cl.options.metricsListen, row.metricsListen);
    if (row.action == Action::Run) {
      EXPECT_EQ(cl.options.kernelEvents, row.kernelEvents);
      EXPECT_EQ(cl.options.isolateIrqs, row.isolateIrqs);
      EXPECT_EQ(cl.options.escapePriority, row.escapePriority);
      EXPECT_EQ(cl.options.reservedCpus, row.reservedCpus);
      EXPECT_EQ(cl.options.strangers, row.strangers);
      EXPECT_EQ(cl.options.socketGroup, row.socketGroup);
    }
  }
}

// Looks for fragments instead of comparing the whole page, so column padding can change freely. A
// fragment that ends in a line break also proves that the description ends there.
TEST(OptionsTest, HelpPageListsEveryOptionAndTheHelpCommand) {
  std::string page = HelpPage();
  for (const char* want : {
           "tarvicd - Manage the resource of current host",
           "VERSION:\n   v0.2\n",
           "help, h",
           "--log-level value",
           "Set the logging level [debug, info, warn, error, fatal, panic] (default: \"info\")\n",
           "--listen value, -l value",
           "the GRPC listen endpoint,format is proto://address (default: "
           "\"unix:///run/tarvicd/tarvicd.sock\")\n",
           // The plugin default is applied later, so no default is shown.
           "gRPC plugin, available: cpuiso, nodeinfo, default: cpuiso, nodeinfo\n",
           "--runtime-root value",
           "container runtime state root, repeatable, tried in order; given, replaces the default "
           "list: /run/runc, "
           "/run/docker/runtime-runc/moby, /run/containerd/runc/k8s.io, "
           "/run/containerd/runc/moby, /run/crun\n",
           "--container-cgroup value",
           "glob of container cgroup directories, repeatable, replaces the built-in list\n",
           "--help, -h",
           "--version, -v",
       }) {
    // Prints the fragment, since the failed comparison alone would show only two positions.
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // The two container options follow the others, before the parser's own switches.
  EXPECT_LT(page.find("--plugin value"), page.find("--runtime-root value"));
  EXPECT_LT(page.find("--runtime-root value"), page.find("--container-cgroup value"));
  EXPECT_LT(page.find("--container-cgroup value"), page.find("--help, -h"));
  // find returns npos, the largest value, for a missing text. A missing option therefore passes as
  // the right side of a comparison but fails as the left. Each option from --metrics-listen to
  // --socket-group stands once on either side of this chain, which proves its presence as well as
  // its place.
  EXPECT_LT(page.find("--plugin value"), page.find("--metrics-listen value"));
  EXPECT_LT(page.find("--metrics-listen value"), page.find("--kernel-events value"));
  EXPECT_LT(page.find("--kernel-events value"), page.find("--isolate-irqs"));
  EXPECT_LT(page.find("--isolate-irqs"), page.find("--escape-priority value"));
  EXPECT_LT(page.find("--escape-priority value"), page.find("--reserved-cpus value"));
  EXPECT_LT(page.find("--reserved-cpus value"), page.find("--strangers value"));
  EXPECT_LT(page.find("--strangers value"), page.find("--socket-group value"));
  EXPECT_LT(page.find("--socket-group value"), page.find("--help, -h"));
  EXPECT_EQ(VersionText(), "tarvicd version v0.2\n");
  // The page built at the top is compared as a whole here, so the error text has to carry the
  // complete help page after one blank line.
  EXPECT_EQ(UsageErrorText("flag provided but not defined: -x"),
            "Incorrect Usage. flag provided but not defined: -x\n\n" + page);
}

}  // namespace
}  // namespace tarvi::tarvicd
