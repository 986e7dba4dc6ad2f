// tarvicd: the daemon that isolates CPUs for containers and describes the host's topology.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cmd/tarvicd/daemon.h"
#include "cmd/tarvicd/options.h"
#include "cmd/tarvicd/signals.h"
#include "utils/log.h"

using namespace tarvi::tarvicd;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked mask.
  SignalRouter::BlockDaemonSignals();
  static SignalRouter signals;  // its threads run until the process exits

  CommandLine cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.action) {
    case Action::Help:
      fputs(HelpPage().c_str(), stdout);
      return 0;
    case Action::Version:
      fputs(VersionText().c_str(), stdout);
      return 0;
    case Action::UsageError:
      fputs(UsageErrorText(cl.fault).c_str(), stdout);
      return 1;
    case Action::Run:
      break;
  }
  setupLog(cl.options);
  try {
    if (tarvi::Error err = startDaemon(cl.options, signals); err) {
      tarvi::log::Fatalf("%s", err.Message().c_str());
      _exit(1);
    }
  } catch (const std::exception& e) {
    tarvi::log::Fatalf("%s", e.what());
    _exit(1);
  }
  return 0;
}
