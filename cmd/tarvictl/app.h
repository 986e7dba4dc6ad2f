#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tarvi::tarvictl {

/// The parsed global options.
struct Globals {
  std::string address;
  bool debug = false;
  std::chrono::nanoseconds timeout{0};
};

/// Ends the program: the message (when not empty) goes to standard error, then the process exits
/// with `code` (-1 reads as status 255).
struct ExitError {
  std::string message;
  int code = 1;
};

/// A command: its name, alias, one-line usage, what its help shows for its arguments ("" for
/// "[arguments...]") and what it does with the globals and its positional arguments, writing
/// its result to `out`.
struct Command {
  std::string name;
  std::string alias;
  std::string usage;
  std::string argsUsage;
  std::function<std::optional<ExitError>(const Globals&, const std::vector<std::string>& args,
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
