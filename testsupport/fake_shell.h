#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/shell.h"

namespace tarvi::testsupport {

/// A Shell that answers captured output keyed by the exact command text and records every
/// command it is asked to run. A command without an answer yields no output and
/// "exit status 1", as a pipeline ending in a grep without a match does. Thread-safe.
class FakeShell : public Shell {
 public:
  /// Sets the answer for `command`; an empty `err` means success.
  void Answer(const std::string& command, std::string out, const std::string& err = "");
  ShellOutput Run(const std::string& command) override;
  /// Every command run so far, in order.
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ShellOutput> answers_;
  std::vector<std::string> calls_;
};

}  // namespace tarvi::testsupport
