#include "kernel/features.h"

#include <gtest/gtest.h>

namespace tarvi::kernel {
namespace {

TEST(FeaturesTest, ParsesThePiecesToDoWithout) {
  struct tc {
    const char* list;
    Pieces want;
    const char* err;  // nullptr: parses
  };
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
  EXPECT_EQ(HookLine({.hook = EventHook::SetaffinityExit, .trampolineWhy = "T"}),
            "escape events come from the exit of sched_setaffinity alone");
  EXPECT_EQ(HookLine({.hook = EventHook::EverySyscallExit, .hookWhy = "A"}),
            "escape events come from the exit of every system call: A");
}

}  // namespace
}  // namespace tarvi::kernel
