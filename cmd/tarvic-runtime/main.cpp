// tarvic-runtime: registered with a container engine as its OCI runtime. On create and run of a
// container whose environment names ISOLATION_CORES or that carries the annotation
// tarvic.io/isolation-cores it adds the isolation hook to the bundle's config.json, then becomes
// the real runtime with every argument passed through unchanged.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/tarvic-runtime/config_hooks.h"
#include "cmd/tarvic-runtime/invocation.h"
#include "utils/roots.h"
#include "utils/sys_error.h"

namespace tarvi::tarvic_runtime {
namespace {

constexpr const char* kProg = "tarvic-runtime";

// The directory of this executable, with its trailing "/".
Result<std::string> selfDir() {
  std::string exe = Roots{}.proc + "/self/exe";
  char buf[4096];
  ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf - 1);
  if (n < 0) return PathError("readlink", exe, errno);
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1);
}

int fail(const std::string& msg, int status) {
  fprintf(stderr, "%s: %s\n", kProg, msg.c_str());
  return status;
}

int run(int argc, char** argv) {
  Result<Invocation> parsed = ParseInvocation(std::vector<std::string>(argv, argv + argc));
  if (!parsed.Ok()) return fail(parsed.Err().Message(), 2);
  Invocation& inv = parsed.Value();
  if (inv.help) {
    fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (TakesBundle(inv.command)) {
    Result<std::string> dir = selfDir();
    if (!dir.Ok()) return fail(dir.Err().Message(), 1);
    if (inv.hook.empty()) inv.hook = dir.Value() + "tarvigrip";
    // The engine runs hooks by absolute path only.
    if (inv.hook[0] != '/') return fail("hook path is not absolute: " + inv.hook, 2);
    std::string config = inv.bundle.value_or(".") + "/config.json";
    // The hook reads the node's settings file itself; only the command line's options go here.
    if (Error err = RewriteConfig(config, inv.hook, inv.hookArgs); err) {
      return fail(err.Message(), 1);
    }
  }
  std::vector<char*> args;
  args.push_back(inv.runtime.data());
  for (std::string& a : inv.args) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(inv.runtime.c_str(), args.data());
  return fail("exec " + inv.runtime + ": " + ErrnoText(errno), 127);
}

}  // namespace
}  // namespace tarvi::tarvic_runtime

int main(int argc, char** argv) { return tarvi::tarvic_runtime::run(argc, argv); }
