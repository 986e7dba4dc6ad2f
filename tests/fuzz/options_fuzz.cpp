// Command lines: the hook's option parser and tarvictl's whole command line (global options,
// durations, commands, help). Arguments are separated by NUL bytes in the input.
#include <sstream>
#include <vector>

#include "cmd/tarvictl/app.h"
#include "tests/fuzz/fuzz_support.h"
#include "utils/flagset.h"

// Feeds one argument list to both parsers. Their results are dropped because any refusal is a
// valid outcome; only a crash, a hang or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvi;
  fuzz::QuietDebugLog();
  std::vector<std::string> args;
  std::string text = fuzz::Text(data, size);
  // The bound is inclusive so that empty arguments are covered too: empty input gives one empty
  // argument, and "a" followed by a NUL gives "a" and "". Without a further NUL, the end of the
  // text acts as the separator, which moves start past the size and ends the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    args.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }

  flags::FlagSet hook;
  hook.String({"state"}, "");
  (void)hook.Parse(args);

  // The shape of the real command set: a plain command, and one with subcommands, options
  // and argument counts.
  auto none = [](const tarvictl::Globals&, const tarvictl::Invocation&,
                 std::ostream&) -> std::optional<tarvictl::ExitError> { return {}; };
  // An empty Error accepts the value, so inputs can reach both the accepting and the refusing path
  // of an option check.
  const tarvictl::Option output{.name = "output", .usage = "text or json", .def = "text",
                                .check = [](const std::string& v) {
                                  return v == "text" || v == "json" ? Error()
                                                                    : Error("text or json");
                                }};
  tarvictl::App app{
      .name = "tarvictl",
      .helpName = "tarvictl",
      .version = "0.2",
      .usage = "tarvic CLI",
      .commands = {
          tarvictl::Command{.name = "nodeinfo", .usage = "get server node info", .action = none},
          tarvictl::Command{
              .name = "isolation",
              .usage = "see, repair and check the CPU isolation records",
              .subcommands = {
                  {.name = "list", .usage = "records", .options = {output}, .nargs = 0,
                   .action = none},
                  {.name = "create", .usage = "isolate", .argsUsage = "ID CPUS", .nargs = 2,
                   .action = none},
                  {.name = "destroy", .usage = "give back", .argsUsage = "ID", .nargs = 1,
                   .action = none},
                  {.name = "check", .usage = "tasks left", .options = {output}, .nargs = 0,
                   .action = none},
              }},
      },
  };
  // Help and error texts are still produced in full, but go to memory and are discarded with each
  // input.
  std::ostringstream out, err;
  (void)tarvictl::Run(app, args, out, err);
  return 0;
}
