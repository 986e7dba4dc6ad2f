/*
 * Checks RealShell against the real /bin/sh and WaitStatusText against hand-made wait statuses.
 * The table rows pair a command with the exact output and failure text expected, and a row that
 * names no wantErr expects success.
 */
#include "utils/shell.h"

#include <gtest/gtest.h>

namespace tarvi {
namespace {

TEST(RealShellTest, Runs) {
  struct Row {
    const char* name;
    const char* command;
    std::string wantOut;
    std::string wantErr;
  };
  // In the pipeline row the missing program fails, but awk reads empty input and exits 0, so no
  // error is expected.
  const Row rows[] = {
      {.name = "stdout kept, stderr dropped", .command = "echo out; echo err >&2",
       .wantOut = "out\n"},
      {.name = "stdin is the null device", .command = "cat; echo done", .wantOut = "done\n"},
      {.name = "exit code", .command = "echo partial; exit 3", .wantOut = "partial\n",
       .wantErr = "exit status 3"},
      {.name = "pipeline takes the last command's status",
       .command = "no-such-program-here | awk '{print $2}'", .wantOut = ""},
      {.name = "no match in grep fails", .command = "echo abc | grep -i 'xyz'",
       .wantErr = "exit status 1"},
      {.name = "killed by a signal", .command = "echo before; kill -9 $$", .wantOut = "before\n",
       .wantErr = "signal: killed"},
      {.name = "terminated", .command = "kill -15 $$", .wantErr = "signal: terminated"},
  };
  RealShell sh;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShellOutput got = sh.Run(row.command);
    EXPECT_EQ(got.out, row.wantOut);
    EXPECT_EQ(got.err.Message(), row.wantErr);
    EXPECT_EQ(static_cast<bool>(got.err), !row.wantErr.empty());
  }
}

// Both streams well beyond a pipe's buffer: the shell must never block on either.
TEST(RealShellTest, LargeOutputOnBothStreams) {
  RealShell sh;
  ShellOutput got = sh.Run("i=0; while [ $i -lt 20000 ]; do echo xxxxxxxx; echo yyyy >&2; "
                           "i=$((i+1)); done");
  EXPECT_FALSE(got.err);
  // Each line is eight letters and a newline, 9 bytes, so 20000 rounds give 180000 bytes.
  EXPECT_EQ(got.out.size(), 20000u * 9);
}

TEST(WaitStatusTextTest, Forms) {
  EXPECT_EQ(WaitStatusText(0), "");
  // The exit code sits in the second byte of a wait status; the low seven bits hold the signal and
  // 0x80 marks a core dump.
  EXPECT_EQ(WaitStatusText(2 << 8), "exit status 2");
  EXPECT_EQ(WaitStatusText(11 | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(WaitStatusText(40), "signal: signal 40");
}

}  // namespace
}  // namespace tarvi
