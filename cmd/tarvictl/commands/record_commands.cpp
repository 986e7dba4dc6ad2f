/*
 * Builds the commands that list, create and destroy isolation records. Each action keeps its own
 * copy of deps, because it runs after its builder has returned. It connects with NewClient, calls
 * the daemon through that connection and its context, and turns the first error into an exit
 * status. list takes two readings, the records and the audit, and prints nothing unless both
 * succeed.
 */
#include "cmd/tarvictl/commands/record_commands.h"

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/tarvictl/commands/context.h"
#include "cmd/tarvictl/commands/output.h"
#include "cmd/tarvictl/commands/snapshot.h"
#include "cpus/cpu_list.h"
#include "utils/text.h"

namespace tarvi::tarvictl::commands {
namespace {

// Each of these commands fails with this status, whatever went wrong.
constexpr int kFailed = 1;

}  // namespace

Command ListCommand(const IsolationDeps& deps) {
  return Command{
      .name = "list",
      .usage = "list the isolation records: container ID and CPUs",
      .options = {OutputOption("one array")},
      .nargs = 0,
      .action = [deps](const Globals& g, const Invocation& given,
                       std::ostream& out) -> std::optional<ExitError> {
        Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
        if (!conn.Ok()) return ConnectError(conn.Err(), kFailed);
        auto recs = SortedRecords(conn.Value());
        if (!recs.Ok()) return ExitError{.message = recs.Err().Message(), .code = kFailed};
        auto audit = ReadAudit(conn.Value());
        if (!audit.Ok()) return ExitError{.message = audit.Err().Message(), .code = kFailed};
        std::set<std::string> manual;
        // A successful audit may still hold no value; then no record is marked as manual.
        if (const auto& a = audit.Value(); a) manual.insert(a->manual.begin(), a->manual.end());
        if (WantsJSON(given)) {
          nlohmann::json doc = nlohmann::json::array();
          for (const auto& r : recs.Value()) {
            // The CPUs are sorted and stripped of repeats, so 5,2,2 is written as [2,5].
            nlohmann::json rec = {{"id", r.containerId}, {"cpus", SortedUnique(r.cpus)}};
            // The key is written just for records kept by hand, so a reader must take its absence
            // as false.
            if (manual.contains(r.containerId)) rec["manual"] = true;
            doc.push_back(std::move(rec));
          }
          out << EncodeJSON(doc) << "\n";
        } else {
          // A record kept by hand carries a third column; every other line is as it always was.
          for (const auto& r : recs.Value()) {
            out << r.containerId << "\t" << cpus::FormatCpuList(r.cpus)
                << (manual.contains(r.containerId) ? "\tmanual" : "") << "\n";
          }
        }
        out.flush();
        return std::nullopt;
      }};
}

Command CreateCommand(const IsolationDeps& deps) {
  return Command{
      .name = "create",
      .usage = "isolate CPUS (a CPU list such as 2-5,8) for container ID, as the hook does",
      .argsUsage = "ID CPUS",
      .options = {Option{.name = "manual",
                         .usage = "keep the record although no runtime state root holds ID, "
                                  "until destroy removes it",
                         .isSwitch = true}},
      .nargs = 2,
      .action = [deps](const Globals& g, const Invocation& given,
                       std::ostream&) -> std::optional<ExitError> {
        Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
        if (!conn.Ok()) return ConnectError(conn.Err(), kFailed);
        // Both arguments exist because nargs is 2 and another count is refused as a usage error
        // before the action runs. The CPU list is passed on as typed, without being parsed here. A
        // switch arrives as text, hence the comparison with "true".
        Error err = conn.Value().client->CreateCheckedCPUIsolation(
            conn.Value().ctx, given.args[0], given.args[1], given.options.at("manual") == "true");
        if (err) return ExitError{.message = err.Message(), .code = kFailed};
        // Success prints nothing; the exit status is the whole answer.
        return std::nullopt;
      }};
}

Command DestroyCommand(const IsolationDeps& deps) {
  return Command{
      .name = "destroy",
      .usage = "give back the CPUs of container ID, as the hook does",
      .argsUsage = "ID",
      .nargs = 1,
      .action = [deps](const Globals& g, const Invocation& given,
                       std::ostream&) -> std::optional<ExitError> {
        Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
        if (!conn.Ok()) return ConnectError(conn.Err(), kFailed);
        // The ID goes to the daemon as typed; no listing is read first to see whether such a
        // record exists.
        Error err = conn.Value().client->DestroyCPUIsolation(conn.Value().ctx, given.args[0]);
        if (err) return ExitError{.message = err.Message(), .code = kFailed};
        return std::nullopt;
      }};
}

}  // namespace tarvi::tarvictl::commands
