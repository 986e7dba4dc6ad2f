/*
 * Checks the piece parser, the two log lines and the tracefs lookup, mostly through tables of
 * inputs and exact expected results. The feature tests build plain structs and compare whole
 * strings, so a change of wording in a log line fails here. The tracefs test builds a fixture tree
 * for each row and asks TracefsMissing about its roots, so it neither depends on the host's mounts
 * nor makes one.
 */
#include "kernel/features.h"

#include <linux/magic.h>

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::kernel {
namespace {

TEST(FeaturesTest, ParsesThePiecesToDoWithout) {
  struct tc {
    const char* list;
    Pieces want;
    const char* err;  // nullptr: parses
  };
  // The rows cover the empty list, spaces around names, a trailing comma, names in another order
  // than the fields, and a bad name after a good one, which must fail the whole list.
  const tc cases[] = {
      {"", {}, nullptr},
      {"task_from_vpid", {.taskFromVpid = true}, nullptr},
      {"task_from_vpid,css_task_iter", {.taskFromVpid = true, .cssTaskIter = true}, nullptr},
      {" cgroup_iter , task_iter,", {.cgroupIter = true, .taskIter = true}, nullptr},
      {"setaffinity_event", {.setaffinityEvent = true}, nullptr},
      {"trampoline,setaffinity_event", {.setaffinityEvent = true, .trampoline = true}, nullptr},
      {"task_from_vpid,vpid", {}, "unknown kernel piece vpid"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.list);
    Result<Pieces> r = ParsePieces(c.list);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.err);
      // A failed parse has no value to compare.
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r.Value(), c.want);
  }
}

TEST(FeaturesTest, TheStartLineNamesWhatRunsInTheKernelAndWhyTheRestDoesNot) {
  struct tc {
    Features f;
    const char* line;
  };
  // Fields left out keep the defaults of Features, which are the best way for each: events in the
  // kernel, the trampoline and the cgroup iterator. A row that wants events by number must
  // therefore also name a lesser hook. The reason "H" shows in no expected line, as StartLine
  // leaves the hook's reason to HookLine.
  const tc cases[] = {
      {{}, "kernel events on: listing, events, container listing"},
      {{.events = Events::ByNumber, .eventsWhy = "A", .hook = EventHook::SetaffinityExit},
       "kernel events partly on: listing, container listing; events resolved by the daemon: A"},
      // The trampoline finds every target itself, with or without bpf_task_from_vpid.
      {{.events = Events::ByNumber, .eventsWhy = "A"},
       "kernel events on: listing, events, container listing"},
      {{.events = Events::ByNumber,
        .eventsWhy = "A",
        .hook = EventHook::EverySyscallExit,
        .hookWhy = "H"},
       "kernel events partly on: listing, container listing; events resolved by the daemon: A"},
      {{.containers = ContainerListing::TaskIter, .containersWhy = "B"},
       "kernel events partly on: listing, events; container listing through the task "
       "iterator: B"},
      {{.events = Events::Off,
        .eventsWhy = "A",
        .containers = ContainerListing::Off,
        .containersWhy = "B"},
       "kernel events partly on: listing; events off: A; container listing walks /proc: B"},
  };
  for (const tc& c : cases) EXPECT_EQ(StartLine(c.f), c.line);
}

TEST(FeaturesTest, TheHookLineSaysWhichExitRunsTheEscapeProgram) {
  EXPECT_EQ(HookLine({}),
            "escape events come from the kernel's affinity change (fexit on __sched_setaffinity)");
  // The trampoline's reason "T" is set but must not appear in the line.
  EXPECT_EQ(HookLine({.hook = EventHook::SetaffinityExit, .trampolineWhy = "T"}),
            "escape events come from the exit of sched_setaffinity alone");
  EXPECT_EQ(HookLine({.hook = EventHook::EverySyscallExit, .hookWhy = "A"}),
            "escape events come from the exit of every system call: A");
}

// Mounting tracefs again with options would change its one superblock for the whole host, so
// it is mounted only where libbpf would find none.
TEST(FeaturesTest, TracefsIsMissingOnlyWhereLibbpfLooksAndFindsNone) {
  struct Row {
    const char* name;
    const char* tracefsDir;  // "" for none
    bool tracefsThere;
    bool debugTracing;
    bool missing;
    bool wantErr;
  };
  // Flags not named are false. In the debugfs row nothing is mounted on kernel/tracing, yet
  // tracefs is not reported missing, because the debugfs directory exists and ends the lookup
  // first.
  const Row rows[] = {
      {.name = "mounted", .tracefsDir = "kernel/tracing", .tracefsThere = true},
      {.name = "only the empty directory", .tracefsDir = "kernel/tracing", .missing = true},
      {.name = "libbpf looks under debugfs", .tracefsDir = "kernel/tracing", .debugTracing = true},
      {.name = "no directory to mount on", .tracefsDir = "", .wantErr = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::FixtureTree tree;
    // The parent is made for every row, so the error row lacks just the tracing directory.
    tree.Dir("sys/kernel");
    if (*row.tracefsDir != '\0') tree.Dir(std::string("sys/") + row.tracefsDir);
    // Records the tracefs magic for the directory, which is what TracefsMissing compares against.
    if (row.tracefsThere) tree.Mount(std::string("sys/") + row.tracefsDir, TRACEFS_MAGIC);
    if (row.debugTracing) tree.Dir("sys/kernel/debug/tracing");
    Result<bool> r = TracefsMissing(tree.GetRoots());
    ASSERT_EQ(!r.Ok(), row.wantErr);
    // The value is read only on success; an error row leaves `missing` false and so still matches.
    EXPECT_EQ(r.Ok() && r.Value(), row.missing);
  }
}

}  // namespace
}  // namespace tarvi::kernel
