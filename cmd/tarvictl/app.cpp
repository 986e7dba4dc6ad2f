/*
 * Turns a command line into one command's action and an exit status. Run parses the global options
 * and hands the remaining words to runCommand, which parses the command's own options, then shows
 * help, calls the action or calls itself for a subcommand. Commands are looked up in a copy of
 * their level's list with help appended, and the pointer found is good while that copy lives. Help
 * and usage errors go to out, the message of an ExitError to err.
 */
#include "cmd/tarvictl/app.h"

#include <algorithm>

#include "utils/duration.h"
#include "utils/flagset.h"
#include "utils/roots.h"

namespace tarvi::tarvictl {
namespace {

std::string defaultAddress() { return SocketPath(Roots{}); }
constexpr char kDefaultTimeout[] = "1m0s";

// Option names with their aliases; each name is its own flag so that giving both forms of one
// option can be told apart and refused.
const std::vector<std::vector<std::string>> kGlobalAliases = {
    {"address", "a"}, {"help", "h"}, {"version", "v"}};
const std::vector<std::vector<std::string>> kCommandAliases = {{"help", "h"}};

Command helpCommand() {
  return Command{.name = "help",
                 .alias = "h",
                 .usage = "Shows a list of commands or help for one command",
                 .argsUsage = "[command]"};
}

// Pads the first cell of each "   cell\ttext" line to a common width plus two blanks.
std::string alignColumns(const std::vector<std::pair<std::string, std::string>>& rows) {
  // With the cells "nodeinfo" (8) and "help, h" (7) the width is 8, so the first gets two blanks
  // and the second three.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  for (const auto& r : rows) {
    out += "   " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
  }
  return out;
}

// The commands of one level, with the help command added last.
std::vector<Command> withHelp(const std::vector<Command>& commands) {
  std::vector<Command> cmds = commands;
  cmds.push_back(helpCommand());
  return cmds;
}

// The result points into cmds, so the caller has to keep that list alive while using it. Empty
// aliases are skipped, or an empty word would match the first command without one.
const Command* findCommand(const std::vector<Command>& cmds, const std::string& name) {
  for (const Command& c : cmds) {
    if (c.name == name || (!c.alias.empty() && c.alias == name)) return &c;
  }
  return nullptr;
}

std::string commandRows(const std::vector<Command>& commands) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command& c : withHelp(commands)) {
    rows.emplace_back(c.alias.empty() ? c.name : c.name + ", " + c.alias, c.usage);
  }
  return alignColumns(rows);
}

void showAppHelp(const App& app, std::ostream& out) {
  out << "NAME:\n   " << app.name << " - " << app.usage << "\n\n"
      << "USAGE:\n   " << app.helpName
      << " [global options] command [command options] [arguments...]\n\n"
      << "VERSION:\n   " << app.version << "\n\n"
      << "COMMANDS:\n"
      << commandRows(app.commands) << "\n"
      << "GLOBAL OPTIONS:\n"
      << alignColumns({
             {"--address value, -a value",
              "address for tarvicd's GRPC server (default: \"" + defaultAddress() + "\")"},
             {"--debug", "output debug messages in log"},
             {"--timeout value",
              std::string("total timeout for tarvictl commands. If specify timeout <= 0, will use "
                          "default value instead (default: ") +
                  kDefaultTimeout + ")"},
             {"--help, -h", "show help"},
             {"--version, -v", "print the version"},
         });
}

// The help of command c, called as "<path> <name>".
void showHelpOf(const std::string& path, const Command& c, std::ostream& out) {
  out << "NAME:\n   " << path << " " << c.name << " - " << c.usage << "\n\n"
      << "USAGE:\n   " << path << " " << c.name;
  if (!c.subcommands.empty()) {
    out << " command [command options] [arguments...]\n\nCOMMANDS:\n"
        << commandRows(c.subcommands);
    return;
  }
  std::string usage;
  if (!c.options.empty()) usage = "[command options]";
  // A command's own argsUsage wins. Without one, nargs 0 shows nothing and any other count shows
  // "[arguments...]".
  std::string args = !c.argsUsage.empty() ? c.argsUsage : c.nargs == 0 ? "" : "[arguments...]";
  if (!args.empty()) usage += (usage.empty() ? "" : " ") + args;
  out << (usage.empty() ? "" : " ") << usage << "\n";
  if (c.options.empty()) return;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Option& o : c.options) {
    if (o.isSwitch) {
      rows.emplace_back("--" + o.name, o.usage + " (default: false)");
      continue;
    }
    rows.emplace_back("--" + o.name + " value", o.usage + " (default: \"" + o.def + "\")");
  }
  out << "\nOPTIONS:\n" << alignColumns(rows);
}

// The help of the command `name` among `commands` (help included), or the "No help topic" exit
// error when there is no such command.
std::optional<ExitError> showCommandHelp(const std::string& path,
                                         const std::vector<Command>& commands,
                                         const std::string& name, std::ostream& out) {
  const std::vector<Command> cmds = withHelp(commands);
  const Command* c = findCommand(cmds, name);
  // This is also how an unknown command is reported: callers whose own lookup failed come here to
  // get this message and status 3.
  if (c == nullptr) return ExitError{.message = "No help topic for '" + name + "'", .code = 3};
  showHelpOf(path, *c, out);
  return std::nullopt;
}

// Refuses an option given in two of its forms; the value of one form serves all of them.
Error normalize(const flags::FlagSet& set, const std::vector<std::vector<std::string>>& aliases) {
  for (const auto& names : aliases) {
    std::string first;
    for (const auto& n : names) {
      if (!set.IsSet(n)) continue;
      if (!first.empty()) {
        // The names come in the order of the alias table, not of the command line: "-a x --address
        // y" reports "address a".
        return Error("Cannot use two forms of the same flag: " + first + " " + n);
      }
      first = n;
    }
  }
  return {};
}

bool anyBool(const flags::FlagSet& set, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (set.GetBool(n)) return true;
  }
  return false;
}

// Options among a command's arguments move in front of its other arguments (up to "--"), so
// "nodeinfo extra --x" is refused just like "nodeinfo --x".
std::vector<std::string> reorderArgs(const std::vector<std::string>& args) {
  std::vector<std::string> opts, rest;
  // Set after an option written without "=", as the next word may be its value and has to move
  // along with it: {"extra", "--output", "json"} becomes {"--output", "json", "extra"}.
  bool valueNext = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" and all that follows stay together and in order, so a "-x" behind it is not moved
      // to the front and read as an option.
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (valueNext && a.rfind('-', 0) != 0) {
      valueNext = false;
      opts.push_back(a);
      continue;
    }
    valueNext = false;
    // A lone "-" is an argument, not an option.
    if (a != "-" && a.rfind('-', 0) == 0) {
      opts.push_back(a);
      valueNext = a.find('=') == std::string::npos;
    } else {
      rest.push_back(a);
    }
  }
  opts.insert(opts.end(), rest.begin(), rest.end());
  return opts;
}

int exitStatus(const std::optional<ExitError>& e, std::ostream& err) {
  if (!e) return 0;
  if (!e->message.empty()) err << e->message << "\n";
  // Brings any code into 0..255. In C++ -1 % 256 is -1, so adding 256 gives 255; a code of 3
  // becomes 259 and then 3 again.
  return ((e->code % 256) + 256) % 256;
}

// Runs `cmd`, one of `siblings`, called as "<path> <name>" with the arguments after its name;
// levelHelp shows the help of the level the siblings belong to (what a bare "help" shows).
int runCommand(const std::string& path, const std::vector<Command>& siblings, const Command& cmd,
               const std::function<void()>& levelHelp, const Globals& globals,
               const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set;
  set.Bool({"help"});
  set.Bool({"h"});
  for (const Option& o : cmd.options) {
    if (o.isSwitch) {
      set.Bool({o.name});
    } else if (o.check) {
      set.Checked({o.name}, o.def, o.check);
    } else {
      set.String({o.name}, o.def);
    }
  }
  // A command with subcommands takes its own options only before the subcommand's name.
  const bool dispatches = !cmd.subcommands.empty();
  // Reordering "check --output json" at the level above check would put --output in front, where
  // that option is not defined.
  Error perr = set.Parse(dispatches ? args : reorderArgs(args));
  if (!perr) perr = normalize(set, kCommandAliases);
  const std::vector<std::string>& rest = set.Args();
  // The count is checked after a clean parse, and not when help was asked for, so a wrong number
  // of arguments does not keep the help from showing. A negative nargs accepts any number.
  if (!perr && !dispatches && cmd.nargs >= 0 && static_cast<int>(rest.size()) != cmd.nargs &&
      !anyBool(set, {"help", "h"})) {
    perr = Error::Format("%s takes %d argument%s, got %zu", cmd.name.c_str(), cmd.nargs,
                         cmd.nargs == 1 ? "" : "s", rest.size());
  }
  if (perr) {
    out << "Incorrect Usage: " << perr.Message() << "\n\n";
    (void)showCommandHelp(path, siblings, cmd.name, out);
    return 1;
  }
  if (anyBool(set, {"help", "h"})) {
    (void)showCommandHelp(path, siblings, cmd.name, out);
    return 0;
  }
  // The help command has no action, so it must return before the call at the end, where an empty
  // std::function would throw. The test is on the command's name, so the alias "h" comes here too.
  if (cmd.name == "help") {
    if (!rest.empty()) return exitStatus(showCommandHelp(path, siblings, rest[0], out), err);
    levelHelp();
    return 0;
  }
  if (dispatches) {
    const std::string sub = path + " " + cmd.name;
    if (rest.empty()) {
      showHelpOf(path, cmd, out);
      return 0;
    }
    // Kept in a local because next points into it and is used by reference until the nested call
    // returns.
    const std::vector<Command> cmds = withHelp(cmd.subcommands);
    const Command* next = findCommand(cmds, rest[0]);
    if (next == nullptr) return exitStatus(showCommandHelp(sub, cmd.subcommands, rest[0], out), err);
    return runCommand(
        sub, cmd.subcommands, *next, [&] { showHelpOf(path, cmd, out); }, globals,
        std::vector<std::string>(rest.begin() + 1, rest.end()), out, err);
  }
  Invocation given{.args = rest};
  for (const Option& o : cmd.options) {
    // Every option of the command gets an entry, given or not, so an action can look up its
    // options without testing for them.
    given.options[o.name] = o.isSwitch ? (set.GetBool(o.name) ? "true" : "false") : set.Get(o.name);
  }
  return exitStatus(cmd.action(globals, given, out), err);
}

}  // namespace

int Run(const App& app, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  flags::FlagSet set;
  set.String({"address"}, defaultAddress());
  set.String({"a"}, defaultAddress());
  set.Bool({"debug"});
  // Refusing a bad duration while parsing is what lets the Value() call further down go without an
  // Ok() test.
  set.Checked({"timeout"}, kDefaultTimeout, [](const std::string& v) {
    return ParseDuration(v).Ok() ? Error() : Error("parse error");
  });
  for (const char* n : {"help", "h", "version", "v"}) set.Bool({n});

  Error perr = set.Parse(args);
  // Tested ahead of perr, so if both forms were read before parsing failed, the clash is what gets
  // reported.
  if (Error nerr = normalize(set, kGlobalAliases); nerr) {
    out << nerr.Message() << "\n";
    showAppHelp(app, out);
    return 1;
  }
  if (perr) {
    out << "Incorrect Usage. " << perr.Message() << "\n\n";
    showAppHelp(app, out);
    return 1;
  }
  // Help is tested before version, and both before the command, so "-h -v nodeinfo" shows the help
  // and runs nothing.
  if (anyBool(set, {"help", "h"})) {
    showAppHelp(app, out);
    return 0;
  }
  if (anyBool(set, {"version", "v"})) {
    out << app.name << " version " << app.version << "\n";
    return 0;
  }

  Globals globals;
  // At most one of the two forms is set here, since normalize has refused both together. With
  // neither, "address" gives the default.
  globals.address = set.IsSet("a") ? set.Get("a") : set.Get("address");
  globals.debug = set.GetBool("debug");
  globals.timeout = ParseDuration(set.Get("timeout")).Value();
  globals.timeoutGiven = set.IsSet("timeout");
  // Runs before the command is looked up, so also when there is no command or an unknown one.
  if (app.before) app.before(globals);

  const std::vector<std::string>& rest = set.Args();
  if (rest.empty()) {
    showAppHelp(app, out);
    return 0;
  }
  const std::vector<Command> cmds = withHelp(app.commands);
  const Command* cmd = findCommand(cmds, rest[0]);
  if (cmd == nullptr) {
    return exitStatus(showCommandHelp(app.helpName, app.commands, rest[0], out), err);
  }
  return runCommand(
      app.helpName, app.commands, *cmd, [&] { showAppHelp(app, out); }, globals,
      std::vector<std::string>(rest.begin() + 1, rest.end()), out, err);
}

}  // namespace tarvi::tarvictl
