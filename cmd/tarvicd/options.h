#pragma once

#include <string>
#include <vector>

namespace tarvi::tarvicd {

/// The real-time priority the thread that corrects escapes runs at unless told otherwise: the
/// lowest, enough to run ahead of every ordinary task.
inline constexpr int kDefaultEscapePriority = 1;

/// The daemon's global options after parsing.
struct Options {
  std::string logLevel;
  std::string listen;
  std::vector<std::string> plugins;  // one entry per --plugin, never split at commas
  std::vector<std::string> runtimeRoots;      // --runtime-root; empty: the built-in roots
  std::vector<std::string> containerCgroups;  // --container-cgroup; empty: the built-in cgroups
  std::string metricsListen;         // host:port of the metrics endpoint; empty: none
  std::string kernelEvents = "on";   // "on": BPF where the kernel allows it; "off": /proc
  bool isolateIrqs = false;          // steer interrupts off isolated CPUs
  int escapePriority = kDefaultEscapePriority;  // SCHED_FIFO priority of the escape thread; 0: none
  std::string reservedCpus;          // --reserved-cpus: CPUs no request may name; empty: none
  std::string strangers = "report";  // --strangers: "report" or "move"
  std::string socketGroup;           // --socket-group: name or GID of callers; empty: root alone
  std::vector<std::string> args;     // positional arguments, ignored
};

/// What the command line asks for.
enum class Action { Run, Help, Version, UsageError };

struct CommandLine {
  Action action = Action::Run;
  Options options;
  std::string fault;  // the parser's description of a UsageError
};

/// Parses the arguments after the program name: options with one or two dashes, values after
/// "=" or as the next argument; the switches help/h and version/v and the command help/h.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

/// The help page printed for help/h.
std::string HelpPage();
/// "tarvicd version v0.2" and a line break.
std::string VersionText();
/// "Incorrect Usage. <fault>", a blank line, then the help page.
std::string UsageErrorText(const std::string& fault);
/// A one-line dump of the parsed command line, for the plugin loading failure record.
std::string DumpContext(const Options& o);

}  // namespace tarvi::tarvicd
