#pragma once

#include <string>

#include "utils/error.h"

namespace tarvi {

/// What one shell run left: all of its standard output, and why it failed (empty on success).
/// Output is kept on failure too, since callers go on with whatever a failed pipeline printed.
struct ShellOutput {
  std::string out;
  Error err;
};

/// Runs shell command texts. The seam through which the node probes reach the host.
class Shell {
 public:
  virtual ~Shell() = default;
  /// Runs "/bin/sh" "-c" `command` and blocks until it ends, without a time limit.
  virtual ShellOutput Run(const std::string& command) = 0;
};

/// The real shell: standard input is the null device, standard error is read and dropped, the
/// environment and working directory are the process's own. The failure reads "exit status N",
/// "signal: <description>" or "fork/exec /bin/sh: <system error>". Safe for concurrent use.
class RealShell : public Shell {
 public:
  ShellOutput Run(const std::string& command) override;
};

/// The text a finished child's wait status reports: "" for exit 0, else "exit status N" or
/// "signal: <description>" (plus " (core dumped)").
std::string WaitStatusText(int status);

}  // namespace tarvi
