/*
 * Gives ParseInvocation whole command lines and compares every field of the result, so an argument
 * that lands in the wrong place shows up even in a row written for something else. No row touches
 * a file or starts a runtime. Lines that must fail have their own test, which checks the message.
 */
#include "cmd/tarvic-runtime/invocation.h"

#include <gtest/gtest.h>

namespace tarvi::tarvic_runtime {
namespace {

using Args = std::vector<std::string>;

// The leading "x" stands for the program name, which parsing skips, so it is missing from
// wantArgs. In "value equal to a command" the word after --root must not become the command. In
// "other commands keep their -b" exec gets no bundle, although the option looks the same. The byte
// \xff is not valid UTF-8 and must pass through unchanged.
TEST(InvocationTest, Table) {
  struct Row {
    const char* name;
    Args argv;
    Args wantArgs;
    std::string wantCommand;
    std::optional<std::string> wantBundle;
    // Repeats the default of Invocation, so rows that do not name a runtime check that default
    // too.
    std::string wantRuntime = "runc";
    std::string wantHook;
    bool wantHelp = false;
    Args wantHookArgs;
  };
  const Row rows[] = {
      {.name = "docker create",
       .argv = {"x", "--root", "/run/r", "--log", "/l.json", "--log-format", "json", "create",
                "--bundle", "/b", "--pid-file", "/p", "id1"},
       .wantArgs = {"--root", "/run/r", "--log", "/l.json", "--log-format", "json", "create",
                    "--bundle", "/b", "--pid-file", "/p", "id1"},
       .wantCommand = "create", .wantBundle = "/b"},
      {.name = "bundle with =", .argv = {"x", "--systemd-cgroup", "run", "--bundle=/b2", "id"},
       .wantArgs = {"--systemd-cgroup", "run", "--bundle=/b2", "id"}, .wantCommand = "run",
       .wantBundle = "/b2"},
      {.name = "short bundle", .argv = {"x", "create", "-b", "/b3", "id"},
       .wantArgs = {"create", "-b", "/b3", "id"}, .wantCommand = "create", .wantBundle = "/b3"},
      {.name = "no bundle: the cwd", .argv = {"x", "create", "id"}, .wantArgs = {"create", "id"},
       .wantCommand = "create"},
      {.name = "our options anywhere, both forms",
       .argv = {"x", "--tarvic-runtime=/usr/sbin/runc", "--root", "/r", "--tarvic-hook", "/h",
                "start", "id"},
       .wantArgs = {"--root", "/r", "start", "id"}, .wantCommand = "start",
       .wantRuntime = "/usr/sbin/runc", .wantHook = "/h"},
      {.name = "other commands keep their -b", .argv = {"x", "exec", "-b", "id"},
       .wantArgs = {"exec", "-b", "id"}, .wantCommand = "exec"},
      {.name = "value equal to a command", .argv = {"x", "--root", "create", "delete", "id"},
       .wantArgs = {"--root", "create", "delete", "id"}, .wantCommand = "delete"},
      {.name = "single-dash global option", .argv = {"x", "-root", "/r", "create", "-b=/b4", "i"},
       .wantArgs = {"-root", "/r", "create", "-b=/b4", "i"}, .wantCommand = "create",
       .wantBundle = "/b4"},
      {.name = "bytes kept", .argv = {"x", "create", "--bundle", "/a b\t\xff", "id with space"},
       .wantArgs = {"create", "--bundle", "/a b\t\xff", "id with space"},
       .wantCommand = "create", .wantBundle = "/a b\t\xff"},
      {.name = "hook arguments in order, both forms",
       .argv = {"x", "--tarvic-hook-arg=--daemon-down=refuse", "create", "--tarvic-hook-arg",
                "--dial-timeout=30s", "id"},
       .wantArgs = {"create", "id"}, .wantCommand = "create",
       .wantHookArgs = {"--daemon-down=refuse", "--dial-timeout=30s"}},
      {.name = "version only", .argv = {"x", "--version"}, .wantArgs = {"--version"}},
      {.name = "our help, theirs kept", .argv = {"x", "--help", "--tarvic-help"},
       .wantArgs = {"--help"}, .wantHelp = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Invocation> got = ParseInvocation(row.argv);
    // Stops before Value() is read from a failed parse.
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value().args, row.wantArgs);
    EXPECT_EQ(got.Value().command, row.wantCommand);
    // Comparing optionals keeps a bundle that was not given apart from one given as an empty
    // string.
    EXPECT_EQ(got.Value().bundle, row.wantBundle);
    EXPECT_EQ(got.Value().runtime, row.wantRuntime);
    EXPECT_EQ(got.Value().hook, row.wantHook);
    EXPECT_EQ(got.Value().help, row.wantHelp);
    EXPECT_EQ(got.Value().hookArgs, row.wantHookArgs);
  }
}

// A value can be missing in two ways: nothing follows the option, or nothing follows its "=". In
// the second line "create" must not be taken as the value, since the "=" form never looks at the
// next argument. Each message names the option at fault without the "=".
TEST(InvocationTest, OwnOptionWithoutValue) {
  EXPECT_EQ(ParseInvocation({"x", "create", "--tarvic-hook"}).Err().Message(),
            "flag needs a value: --tarvic-hook");
  EXPECT_EQ(ParseInvocation({"x", "--tarvic-runtime=", "create"}).Err().Message(),
            "flag needs a value: --tarvic-runtime");
  EXPECT_EQ(ParseInvocation({"x", "create", "--tarvic-hook-arg"}).Err().Message(),
            "flag needs a value: --tarvic-hook-arg");
}

}  // namespace
}  // namespace tarvi::tarvic_runtime
