#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/error.h"

namespace tarvi::tarvictl {

/// The parsed global options.
struct Globals {
  std::string address;
  bool debug = false;
  std::chrono::nanoseconds timeout{0};
  bool timeoutGiven = false;  // the timeout option was on the command line
};

/// Ends the program: the message (when not empty) goes to standard error, then the process exits
/// with `code` (-1 reads as status 255).
struct ExitError {
  std::string message;
  int code = 1;
};

/// An option of a command, "--name value": its usage text, its default and, when set, the check
/// that refuses a value with a reason ("invalid value %q for flag -%s: %v").
struct Option {
  std::string name;
  std::string usage;
  std::string def;
  std::function<Error(const std::string&)> check;
  bool isSwitch = false;  // takes no value; given reads "true", else "false"
};

/// What a command was given: its positional arguments and the value of each of its options
/// (the default when not given).
struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
};

/// A command: its name, alias, one-line usage, what its help shows for its arguments ("" for
/// "[arguments...]"), its options, how many arguments it takes (-1: any, extra ones ignored),
/// and what it does with the globals and what it was given, writing its result to `out`. A
/// command with subcommands has no action of its own: it dispatches to them.
struct Command {
  std::string name;
  std::string alias;
  std::string usage;
  std::string argsUsage;
  std::vector<Option> options;
  int nargs = -1;
  std::vector<Command> subcommands;
  std::function<std::optional<ExitError>(const Globals&, const Invocation& given,
                                         std::ostream& out)>
      action;
};

/// The program's description: identity, commands, and the hook run after the options are
/// parsed and before any command.
struct App {
  std::string name;       // "tarvictl"
  std::string helpName;   // how the program was called (its file name)
  std::string version;    // "0.2"
  std::string usage;      // "tarvic CLI"
  std::vector<Command> commands;
  std::function<void(const Globals&)> before;
};

/// Runs the program on `args` (without the program name), the usual command-line way:
/// global options, then a command and its arguments; help, version and usage errors on `out`,
/// exit errors on `err`. Returns the exit status (0, 1, 3 or 255).
int Run(const App& app, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

}  // namespace tarvi::tarvictl
