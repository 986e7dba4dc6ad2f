// tarvigrip: the OCI prestart/poststop hook that asks tarvicd to isolate a container's CPUs.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/tarvigrip/actions.h"
#include "cmd/tarvigrip/hook_data.h"
#include "cmd/tarvigrip/policy.h"
#include "cmd/tarvigrip/settings.h"
#include "utils/flagset.h"
#include "utils/log.h"
#include "oci/oci.h"
#include "cmd/tarvigrip/syslog_sink.h"

namespace tarvi::tarvigrip {
namespace {

// Writes to standard error without buffering. A short write goes on from `off`; an error or a
// result of 0 ends the attempt, and the rest of the text is dropped.
void writeErr(const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void usage(const char* prog) {
  writeErr(std::string("Usage of ") + prog +
           ":\n  -state string\n    \tset docker hook state mode: prestart or poststop\n"
           "  -cpus-outside-cpuset string\n    \ta CPU list naming a CPU outside the "
           "container's cpuset (or a container without one): log, or refuse to start the "
           "container (default \"log\")\n"
           "  -daemon-down string\n    \ta container that asks while tarvicd cannot be "
           "reached: start it unisolated, or refuse to start it (default \"start\")\n"
           "  -dial-timeout string\n    \thow long to wait for tarvicd, e.g. 60s or 1m30s "
           "(default \"60s\")\n"
           "  -settings string\n    \tthe node's settings: -cpus-outside-cpuset, -daemon-down "
           "and -dial-timeout, one a line, each overridden by this command line; \"\" reads "
           "none (default \"" +
           kSettingsFile + "\")\n");
}

void setupLog() {
  log::SetLevel(log::Level::Debug);
  log::SetNanoTimestamps(true);
  // Without a system log the records still reach standard error; nothing to report.
  if (auto sink = log::SyslogSink::Dial("tarvigrip"); sink.Ok()) log::AddSink(sink.Value());
}

// Settles options and policy first, then reads the container's state and configuration, and last
// runs the hook for the mode. Refused options or settings give status 2. A state or configuration
// that cannot be read, and an error returned by a hook, are logged and still give 0; prestartHook
// reports a refused start by ending the process itself with status 1.
int run(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  flags::FlagSet fs;
  fs.String({"state"}, "");
  AddPolicyFlags(fs);
  fs.String({"settings"}, kSettingsFile);
  if (Error err = fs.Parse(args); err) {
    // Parse reports a request for help as an error value too, but it is no failure and gives
    // status 0.
    if (err == flags::FlagSet::kErrHelp) {
      usage(prog);
      return 0;
    }
    writeErr(err.Message() + "\n");
    usage(prog);
    return 2;
  }

  // A settings file that cannot be trusted or read fails the hook like a bad option: running
  // with a laxer policy than the owner wrote would go unnoticed.
  const std::string settings = fs.Get("settings");
  std::vector<SettingsLine> lines;
  // An empty path skips the reading and leaves `lines` empty, so the policy rests on the command
  // line and the defaults.
  if (!settings.empty()) {
    // The second argument is true when the command line did not set the option, which tells
    // ReadSettings the default path from one that was asked for.
    Result<std::vector<SettingsLine>> read = ReadSettings(settings, !fs.IsSet("settings"));
    if (!read.Ok()) {
      writeErr(read.Err().Message() + "\n");
      return 2;
    }
    lines = read.TakeValue();
  }
  Result<Policy> withSettings = PolicyWithSettings(settings, lines, fs);
  if (!withSettings.Ok()) {
    writeErr(withSettings.Err().Message() + "\n");
    usage(prog);
    return 2;
  }
  const Policy policy = withSettings.Value();
  // This only builds the callback. No connection is tried until a hook calls it, which happens
  // only for a container that asks for CPUs.
  const Dial dial = DialDaemonWithin(policy.dialTimeout);

  Result<oci::State> state = ParseHookState(0);
  if (!state.Ok()) {
    log::Errorf("Parse Hook State Failed: %s", state.Err().Message().c_str());
    return 0;
  }
  // Adds the system log from here on; the record of a failed state parse above is written before
  // that sink exists.
  setupLog();
  Result<hookData> data = prepareHookData(state.Value());
  // prepareHookData has already logged the reason.
  if (!data.Ok()) return 0;

  // The entry's records carry the short container ID (a shorter ID whole); the actions'
  // records the full one.
  const std::string& id = state.Value().id;
  auto entry = log::WithFields({{"ID", id.substr(0, 8)}});
  std::string mode = fs.Get("state");
  // A mode that is neither poststop nor prestart, the empty default included, runs no hook and
  // gives status 0.
  if (mode == "poststop") {
    entry.Infof("begin poststop");
    if (Error err = postStopHook(data.Value(), Roots{}, dial, policy); err) {
      entry.Errorf("can't poststop hook: %s", err.Message().c_str());
    }
  } else if (mode == "prestart") {
    // Only prestart needs a process id of at least 1; poststop runs after the container has
    // stopped and does not look at it.
    if (state.Value().pid < 1) {
      entry.Errorf("can't get correct pid of container: %lld",
                   static_cast<long long>(state.Value().pid));
    } else {
      entry.Infof("prestart hook begin.");
      if (Error err = prestartHook(data.Value(), Roots{}, dial, policy); err) {
        entry.Errorf("can't prestart hook: %s", err.Message().c_str());
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace tarvi::tarvigrip

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = tarvi::tarvigrip::run(argc, argv);
  } catch (const std::exception& e) {
    tarvi::log::Fatalf("%s", e.what());
  }
  // Leaves through exitNow instead of returning, which skips exit handlers and static destructors;
  // the daemon client, released from its owner and never closed, relies on the process ending
  // here.
  tarvi::tarvigrip::exitNow(status);
}
