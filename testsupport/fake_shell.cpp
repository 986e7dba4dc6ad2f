/*
 * Replaces real command execution with a lookup table under one mutex, so no process is started.
 */
#include "testsupport/fake_shell.h"

namespace tarvi::testsupport {

void FakeShell::Answer(const std::string& command, std::string out, const std::string& err) {
  std::lock_guard<std::mutex> l(mu_);
  // A second answer for the same command replaces the first.
  answers_[command] = ShellOutput{.out = std::move(out), .err = err.empty() ? Error() : Error(err)};
}

ShellOutput FakeShell::Run(const std::string& command) {
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before the lookup, so unanswered commands appear too.
  calls_.push_back(command);
  auto it = answers_.find(command);
  if (it == answers_.end()) return ShellOutput{.err = Error("exit status 1")};
  return it->second;
}

std::vector<std::string> FakeShell::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

}  // namespace tarvi::testsupport
