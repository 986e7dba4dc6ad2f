/*
 * Splits a command line into this program's options and the runtime's, in two passes. The first
 * takes the --tarvic- options out of argv and copies everything else, in order, to inv.args. The
 * second reads only inv.args: it steps over global options and their values to find the command
 * and, for create and run, looks behind it for the bundle. The passes must keep this order, or one
 * of our options ahead of the command could disturb the search for it.
 */
#include "cmd/tarvic-runtime/invocation.h"

#include <array>
#include <string_view>

namespace tarvi::tarvic_runtime {
namespace {

// Global options of the common runtimes (runc, crun) that take a value in the next argument;
// the first argument that is neither an option nor such a value is the command.
constexpr std::array<std::string_view, 8> kValueOptions = {
    "log", "log-format", "log-level", "root", "criu", "rootless", "cgroup-manager", "debug-log"};

// "--name" or "-name" (the runtimes accept both) without a value after "=".
bool takesValue(std::string_view arg) {
  // The length test comes first so that arg[1] exists on the next line.
  if (arg.size() < 2 || arg[0] != '-') return false;
  // "--root" and "-root" both become "root", the form the table holds.
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  // "--root=/r" carries its value with it, so the argument after it must not be skipped.
  if (arg.find('=') != std::string_view::npos) return false;
  for (std::string_view o : kValueOptions) {
    if (arg == o) return true;
  }
  // An option outside the table counts as a plain flag, so its separate value would be taken for
  // the command. A runtime option with a separate value has to be listed there.
  return false;
}

// The value of option `name` (given as "--bundle" / "-b" etc.) at args[i], either "=value" or
// the next argument; nothing when args[i] is not that option.
std::optional<std::string> optionValue(const std::vector<std::string>& args, size_t& i,
                                       std::initializer_list<std::string_view> names) {
  std::string_view a = args[i];
  for (std::string_view n : names) {
    if (a == n) {
      // Moves the caller's index onto the value, so the caller's loop goes on behind it. An option
      // at the end of the line answers nothing, the same as no match.
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    }
    // The "=" must follow the name directly, so "--bundles=/b" is not "--bundle". "--bundle="
    // yields an empty string, which differs from nothing.
    if (a.size() > n.size() && a.substr(0, n.size()) == n && a[n.size()] == '=') {
      return std::string(a.substr(n.size() + 1));
    }
  }
  return std::nullopt;
}

constexpr std::string_view kRuntimeOpt = "--tarvic-runtime";
constexpr std::string_view kHookOpt = "--tarvic-hook";
constexpr std::string_view kHookArgOpt = "--tarvic-hook-arg";
constexpr std::string_view kHelpOpt = "--tarvic-help";

// A bare prefix test would not do: "--tarvic-hook" also begins "--tarvic-hook-arg".
bool isOption(std::string_view a, std::string_view name) {
  return a == name || a.starts_with(std::string(name) + "=");
}

}  // namespace

// Decides both the bundle search below and whether main rewrites a config.json.
bool TakesBundle(const std::string& command) { return command == "create" || command == "run"; }

std::string HelpText() {
  return "Usage: tarvic-runtime [--tarvic-runtime=PATH] [--tarvic-hook=PATH] "
         "[--tarvic-hook-arg=ARG]... [RUNTIME OPTION]... COMMAND [ARG]...\n"
         "Run an OCI runtime with every argument but its own options. On create and run, when\n"
         "the container's process.env names ISOLATION_CORES or its annotations hold\n"
         "tarvic.io/isolation-cores (a pod's sandbox container aside), first add the isolation\n"
         "hook to the prestart and poststop hooks of the bundle's config.json; every other\n"
         "bundle is passed on untouched.\n"
         "\n"
         "Options:\n"
         "  --tarvic-runtime=PATH  the runtime to run (default: runc, looked up in PATH)\n"
         "  --tarvic-hook=PATH     the hook to add, an absolute path (default: tarvigrip in the\n"
         "                         directory of tarvic-runtime)\n"
         "  --tarvic-hook-arg=ARG  one more argument for the hook after --state STAGE, in\n"
         "                         order, e.g. --tarvic-hook-arg=--daemon-down=refuse; it\n"
         "                         wins over the hook's settings file\n"
         "                         (/etc/tarvic/tarvigrip.args)\n"
         "  --tarvic-help          print this help and exit\n"
         "\n"
         "Every other option, --help and --version included, goes to the runtime.\n"
         "Exit status: the runtime's; 1 when the config cannot be read or rewritten, 2 for a\n"
         "bad option of our own, 127 when the runtime cannot be run.\n";
}

Result<Invocation> ParseInvocation(const std::vector<std::string>& argv) {
  Invocation inv;
  // Our options may stand anywhere: engines put configured runtime arguments first.
  for (size_t i = 1; i < argv.size(); i++) {
    std::string_view a = argv[i];
    // Reading goes on after this, so a later option of ours without its value still fails the
    // whole parse.
    if (a == kHelpOpt) {
      inv.help = true;
      continue;
    }
    bool runtimeOpt = isOption(a, kRuntimeOpt);
    bool hookOpt = isOption(a, kHookOpt);
    if (isOption(a, kHookArgOpt)) {
      std::optional<std::string> v = optionValue(argv, i, {kHookArgOpt});
      // An empty value counts as a missing one, so "--tarvic-hook-arg=" is an error.
      if (!v || v->empty()) {
        return Error::Format("flag needs a value: %s", std::string(kHookArgOpt).c_str());
      }
      inv.hookArgs.push_back(*v);
      continue;
    }
    if (!runtimeOpt && !hookOpt) {
      inv.args.push_back(argv[i]);
      continue;
    }
    std::string name(runtimeOpt ? kRuntimeOpt : kHookOpt);
    // The index may move here, but `name` was settled before. A repeated option overwrites the
    // earlier value, while hook arguments add up.
    std::optional<std::string> v = optionValue(argv, i, {name});
    if (!v || v->empty()) return Error::Format("flag needs a value: %s", name.c_str());
    (runtimeOpt ? inv.runtime : inv.hook) = *v;
  }
  size_t i = 0;
  for (; i < inv.args.size(); i++) {
    const std::string& a = inv.args[i];
    if (a.empty() || a[0] != '-') break;
    // For "--root create delete id" this skips "create", and the command is "delete".
    if (takesValue(a)) i++;
  }
  // The index can pass the end by one when a value option stands last, hence >= rather than ==.
  // With options only, the command stays empty.
  if (i >= inv.args.size()) return inv;
  inv.command = inv.args[i];
  if (!TakesBundle(inv.command)) return inv;
  for (size_t j = i + 1; j < inv.args.size(); j++) {
    if (inv.args[j] == "--") break;
    // The search starts behind the command, and a later bundle option replaces an earlier one.
    if (std::optional<std::string> b = optionValue(inv.args, j, {"--bundle", "-bundle", "-b"})) {
      inv.bundle = *b;
    }
  }
  return inv;
}

}  // namespace tarvi::tarvic_runtime
