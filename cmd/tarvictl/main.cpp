/*
 * Builds the command-line program as one App value, with its commands and a callback that raises
 * the log level under the debug option, and passes it with the arguments to Run, whose result
 * becomes the exit status.
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tarvictl/app.h"
#include "cmd/tarvictl/commands/isolation.h"
#include "cmd/tarvictl/commands/nodeinfo.h"
#include "utils/log.h"

int main(int argc, char** argv) {
  using namespace tarvi;
  // Without a slash in the name find_last_of gives npos, and npos + 1 wraps to 0, so helpName
  // below keeps the whole name.
  std::string self = argc > 0 ? argv[0] : "tarvictl";
  tarvictl::App app{
      .name = "tarvictl",
      .helpName = self.substr(self.find_last_of('/') + 1),
      .version = "0.2",
      .usage = "tarvic CLI",
      .commands = {tarvictl::commands::Nodeinfo(),
                   tarvictl::commands::Isolation({.clearScreen = ::isatty(STDOUT_FILENO) == 1})},
      .before =
          [](const tarvictl::Globals& g) {
            if (g.debug) log::SetLevel(log::Level::Debug);
          },
  };
  // With an argc of 0 both ends are argv itself, so the list is empty instead of starting past its
  // end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = tarvictl::Run(app, args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
