#include "cmd/tarvictl/commands/record_commands.h"

#include <optional>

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
        if (WantsJSON(given)) {
          nlohmann::json doc = nlohmann::json::array();
          for (const auto& r : recs.Value()) {
            doc.push_back({{"id", r.containerId}, {"cpus", SortedUnique(r.cpus)}});
          }
          out << EncodeJSON(doc) << "\n";
        } else {
          for (const auto& r : recs.Value()) {
            out << r.containerId << "\t" << cpus::FormatCpuList(r.cpus) << "\n";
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
      .nargs = 2,
      .action = [deps](const Globals& g, const Invocation& given,
                       std::ostream&) -> std::optional<ExitError> {
        Result<Connected> conn = NewClient(g, deps.dialLimit, deps.roots);
        if (!conn.Ok()) return ConnectError(conn.Err(), kFailed);
        Error err = conn.Value().client->CreateCPUIsolation(conn.Value().ctx, given.args[0],
                                                            given.args[1]);
        if (err) return ExitError{.message = err.Message(), .code = kFailed};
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
        Error err = conn.Value().client->DestroyCPUIsolation(conn.Value().ctx, given.args[0]);
        if (err) return ExitError{.message = err.Message(), .code = kFailed};
        return std::nullopt;
      }};
}

}  // namespace tarvi::tarvictl::commands
