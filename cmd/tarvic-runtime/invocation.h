#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

// How tarvic-runtime reads the command line an engine gives an OCI runtime: its own options
// come off, everything else goes to the real runtime untouched.
namespace tarvi::tarvic_runtime {

/// One run of tarvic-runtime, as read from its command line.
struct Invocation {
  std::string runtime = "runc";     // the real runtime: --tarvic-runtime, else runc on PATH
  std::string hook;                 // the hook: --tarvic-hook, else empty (tarvigrip beside us)
  std::vector<std::string> hookArgs;  // --tarvic-hook-arg, in order: the hook's own options
  std::vector<std::string> args;    // the runtime's arguments, byte for byte, ours taken off
  std::string command;              // the runtime command ("create", "run", ...); "" if none
  std::optional<std::string> bundle;  // --bundle / -b of create and run, when given
  bool help = false;                // --tarvic-help: print HelpText, run nothing
};

/// Reads argv[1..]. Fails only when one of our own options lacks its value.
Result<Invocation> ParseInvocation(const std::vector<std::string>& argv);

/// True for the commands that set up a container from a bundle.
bool TakesBundle(const std::string& command);

/// What --tarvic-help prints: usage, what the program does, its own options. The runtime's
/// --help and --version stay the runtime's, since engines ask the runtime for its version.
std::string HelpText();

}  // namespace tarvi::tarvic_runtime
