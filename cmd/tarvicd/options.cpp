/*
 * Turns the daemon's arguments into a CommandLine and builds the texts for help, version and usage
 * errors. ParseCommandLine registers the options with a flag set and gives some of them a check
 * from the anonymous namespace; a check returns an empty Error to accept a value, or a message
 * that ends up in the fault. Names, defaults and checks stand in ParseCommandLine while the
 * descriptions stand in HelpPage, so a new option has to be added in both. Nothing is printed
 * here: the outcome goes back in the action field.
 */
#include "cmd/tarvicd/options.h"

#include <algorithm>
#include <charconv>

#include "cpus/cpu_list.h"
#include "utils/container.h"
#include "utils/flagset.h"
#include "utils/roots.h"
#include "utils/text.h"

namespace tarvi::tarvicd {
namespace {

constexpr char kName[] = "tarvicd";
constexpr char kVersion[] = "v0.2";
constexpr char kUsage[] = "Manage the resource of current host";

std::string defaultListen() { return "unix://" + SocketPath(Roots{}); }

// Looks at the form alone, not at whether the path exists: "/run/y" passes, "run/x" and an empty
// value are refused.
Error absolutePath(const std::string& v) {
  if (v.empty() || v[0] != '/') return Error("must be an absolute path");
  return {};
}

Error onOff(const std::string& v) {
  if (v != "on" && v != "off") return Error("must be on or off");
  return {};
}

Error priority(const std::string& v) {
  int n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end test refuses trailing text: "20x" parses as 20 but stops before the x. An empty value
  // or "high" sets ec, and "100" fails the range.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > 99) {
    return Error("must be 0 (off) or a priority from 1 to 99");
  }
  return {};
}

Error strangerPolicy(const std::string& v) {
  if (v != "report" && v != "move") return Error("must be report or move");
  return {};
}

Error cpuList(const std::string& v) {
  if (!cpus::ParseCpuList(v).Ok()) return Error("must be a CPU list such as 0-1,32-33");
  return {};
}

// A group is looked up when the daemon starts; here only what can never name one is refused.
Error groupName(const std::string& v) {
  // A colon separates the fields of a line in the group database and a line break ends it, so
  // neither can be part of a name.
  if (v.find_first_of(":\n") != std::string::npos) return Error("must be a group name or GID");
  return {};
}

// The separator goes in front of an entry once there is text before it, so "/a" and "/b" give "/a,
// /b" with nothing trailing.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

struct HelpRow {
  std::string names;
  std::string usage;
};

// Rows aligned like a tab writer: the first column padded to its widest cell plus two blanks.
std::string table(const std::vector<HelpRow>& rows) {
  size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.names.size());
  std::string out;
  for (const auto& r : rows) {
    // With a widest name of 10 characters, a name of 4 gets 10 - 4 + 2 = 8 blanks and the widest
    // gets 2. The subtraction cannot wrap, because w is the maximum over these same rows.
    out += "   " + r.names + std::string(w - r.names.size() + 2, ' ') + r.usage + "\n";
  }
  return out;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  flags::FlagSet fs;
  fs.String({"log-level"}, "info");
  fs.String({"listen", "l"}, defaultListen());
  fs.StringList({"plugin"});
  fs.StringList({"runtime-root"}, absolutePath);
  fs.StringList({"container-cgroup"}, absolutePath);
  fs.String({"metrics-listen"}, "");
  fs.Checked({"kernel-events"}, "on", onOff);
  fs.Bool({"isolate-irqs"});
  fs.Checked({"escape-priority"}, std::to_string(kDefaultEscapePriority), priority);
  fs.Checked({"reserved-cpus"}, "", cpuList);
  fs.Checked({"strangers"}, "report", strangerPolicy);
  fs.Checked({"socket-group"}, "", groupName);
  fs.Bool({"help", "h"});
  fs.Bool({"version", "v"});

  CommandLine cl;
  // On a refused argument the options keep the defaults of the struct, not those registered above:
  // listen, for one, stays empty. Only action and fault are meaningful then.
  if (Error err = fs.Parse(args); err) {
    cl.action = Action::UsageError;
    cl.fault = err.Message();
    return cl;
  }
  const std::string prio = fs.Get("escape-priority");
  int escapePriority = 0;
  // The result needs no test, because the text is either the default or a value that the priority
  // check has accepted; "20" gives 20.
  std::from_chars(prio.data(), prio.data() + prio.size(), escapePriority);
  // Designated initializers have to follow the order in which Options declares its members, so a
  // new field takes the same place in both.
  cl.options = Options{.logLevel = fs.Get("log-level"),
                       .listen = fs.Get("listen"),
                       .plugins = fs.GetList("plugin"),
                       .runtimeRoots = fs.GetList("runtime-root"),
                       .containerCgroups = fs.GetList("container-cgroup"),
                       .metricsListen = fs.Get("metrics-listen"),
                       .kernelEvents = fs.Get("kernel-events"),
                       .isolateIrqs = fs.GetBool("isolate-irqs"),
                       .escapePriority = escapePriority,
                       .reservedCpus = fs.Get("reserved-cpus"),
                       .strangers = fs.Get("strangers"),
                       .socketGroup = fs.Get("socket-group"),
                       .args = fs.Args()};
  const auto& rest = cl.options.args;
  // The order sets the precedence: "--version --help" asks for help. The command counts only as
  // the first positional argument, so "serve help" still runs the daemon.
  if (fs.GetBool("help")) {
    cl.action = Action::Help;
  } else if (fs.GetBool("version")) {
    cl.action = Action::Version;
  } else if (!rest.empty() && (rest[0] == "help" || rest[0] == "h")) {
    cl.action = Action::Help;
  }
  return cl;
}

std::string HelpPage() {
  std::string out = std::string("NAME:\n   ") + kName + " - " + kUsage + "\n\n";
  out += std::string("USAGE:\n   ") + kName +
         " [global options] command [command options] [arguments...]\n\n";
  out += std::string("VERSION:\n   ") + kVersion + "\n\n";
  out += "COMMANDS:\n";
  out += table({{"help, h", "Shows a list of commands or help for one command"}});
  out += "\nGLOBAL OPTIONS:\n";
  // All options share one table, so the longest name here sets where every description starts. The
  // test compares several of these texts and the order of the rows.
  out += table({
      {"--log-level value",
       "Set the logging level [debug, info, warn, error, fatal, panic] (default: \"info\")"},
      {"--listen value, -l value", "the GRPC listen endpoint,format is proto://address (default: " +
                                       GoQuote(defaultListen()) + ")"},
      {"--plugin value", "gRPC plugin, available: cpuiso, nodeinfo, default: cpuiso, nodeinfo"},
      {"--runtime-root value",
       "container runtime state root, repeatable, tried in order; given, replaces the default "
       "list: " +
           joined(DefaultRuntimeRoots(Roots{}))},
      {"--container-cgroup value",
       "glob of container cgroup directories, repeatable, replaces the built-in list"},
      {"--metrics-listen value",
       "serve Prometheus metrics at http://ADDR/metrics, ADDR as host:port (e.g. "
       "127.0.0.1:9464); off when empty"},
      {"--kernel-events value",
       "keep isolation with BPF in the kernel: passes listed by task iterators, escapes "
       "corrected as sched_setaffinity reports them; on (where the kernel allows it, else /proc) "
       "or off (walk /proc) (default: \"on\")"},
      {"--isolate-irqs",
       "while CPUs are isolated, steer interrupts off them (IRQ affinities, the default IRQ "
       "affinity, the unbound workqueue mask, irqbalance) and give every value back afterwards "
       "(default: false)"},
      {"--escape-priority value",
       "SCHED_FIFO priority of the thread that corrects the escapes the kernel reports, so that "
       "a loaded host does not hold a correction back; 0 leaves it an ordinary thread (default: " +
           std::to_string(kDefaultEscapePriority) + ")"},
      {"--reserved-cpus value",
       "CPUs no isolation request may name, refused as CPU 0 is, e.g. the kubelet's "
       "reservedSystemCPUs; none when empty"},
      {"--strangers value",
       "what to do with a stranger, a task wholly on a record's isolated CPUs that is not in "
       "its container: report (list it in isolation check, count and log it) or move (also "
       "move it to the CPUs its cpuset allows that are not isolated) (default: \"report\")"},
      {"--socket-group value",
       "group (name or GID) whose members may call over the Unix socket besides root; the "
       "socket file is given that group; root alone when empty"},
      {"--help, -h", "show help"},
      {"--version, -v", "print the version"},
  });
  return out;
}

std::string VersionText() { return std::string(kName) + " version " + kVersion + "\n"; }

std::string UsageErrorText(const std::string& fault) {
  return "Incorrect Usage. " + fault + "\n\n" + HelpPage();
}

// Writes a fixed selection of fields in a fixed order; an option added to Options appears here
// only when it is appended by hand.
std::string DumpContext(const Options& o) {
  return "&{log-level:" + o.logLevel + " listen:" + o.listen + " plugin:" + FormatList(o.plugins) +
         " runtime-root:" + FormatList(o.runtimeRoots) +
         " container-cgroup:" + FormatList(o.containerCgroups) + " args:" + FormatList(o.args) +
         "}";
}

}  // namespace tarvi::tarvicd
