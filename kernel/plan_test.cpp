/*
 * Checks the two steps that settle how each feature runs, without a kernel: planning from the
 * pieces alone, and loading through a callback that plays the kernel. Each test is a table walked
 * by one loop, and the traced case name tells which row failed. A row with an error text is done
 * once the message matches; the others go on to compare the Features. Fields a row leaves out keep
 * their defaults, and a plan with every piece present equals those defaults, so a row spells out
 * only what differs from running everything the first way.
 */
#include "kernel/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvi::kernel {
namespace {

// Every piece but those set in `lacks`.
Pieces allBut(const Pieces& lacks) {
  // Each true flag in `lacks` turns into a false piece: {.taskIter = true} gives a kernel with the
  // other five pieces and no task iterator. A piece that is not negated here would keep its
  // default in every row, whatever the row asks for.
  return {.taskFromVpid = !lacks.taskFromVpid,
          .cssTaskIter = !lacks.cssTaskIter,
          .cgroupIter = !lacks.cgroupIter,
          .taskIter = !lacks.taskIter,
          .setaffinityEvent = !lacks.setaffinityEvent,
          .trampoline = !lacks.trampoline};
}

// Covers each step down by itself and in combination. Without the trampoline the hook becomes
// SetaffinityExit, and without the event as well it becomes EverySyscallExit. Without either of
// the two container pieces the listing becomes TaskIter. Only a missing task iterator fails the
// plan.
TEST(PlanTest, EachMissingPieceCostsItsFeatureAndSaysWhy) {
  // The two openings keep a piece the kernel lacks apart from one named in `without`, and the rows
  // expect the exact text.
  const std::string lacks = "the kernel lacks ";
  const std::string pretend = "pretending the kernel lacks ";
  struct tc {
    const char* name;
    Pieces lacks;
    Pieces without;
    Features want;
    const char* err;  // nullptr: plans
  };
  // Where a piece is both missing and pretended missing, the rows pin which reason wins, and it
  // differs by piece: the exit event reports the pretence, the cgroup iterator reports the real
  // lack. A missing event also sets hookWhy while the trampoline still runs, because that text
  // later tells the loader that the event is no fallback.
  const tc cases[] = {
      {"everything", {}, {}, {}, nullptr},
      {"no bpf_task_from_vpid",
       {.taskFromVpid = true},
       {},
       {.events = Events::ByNumber, .eventsWhy = lacks + "bpf_task_from_vpid (Linux 6.13)"},
       nullptr},
      {"without bpf_task_from_vpid",
       {},
       {.taskFromVpid = true},
       {.events = Events::ByNumber, .eventsWhy = pretend + "bpf_task_from_vpid (Linux 6.13)"},
       nullptr},
      {"no sched_setaffinity exit event: the trampoline runs, every exit below it",
       {.setaffinityEvent = true},
       {},
       {.hookWhy = "no tracefs names the sched_setaffinity exit event"},
       nullptr},
      {"without the event the kernel lacks too",
       {.setaffinityEvent = true},
       {.setaffinityEvent = true},
       {.hookWhy = pretend + "the sched_setaffinity exit event"},
       nullptr},
      {"no trampoline",
       {.trampoline = true},
       {},
       {.hook = EventHook::SetaffinityExit,
        .trampolineWhy = lacks + "__sched_setaffinity in its BTF"},
       nullptr},
      {"without the trampoline",
       {},
       {.trampoline = true},
       {.hook = EventHook::SetaffinityExit,
        .trampolineWhy = pretend + "__sched_setaffinity in its BTF"},
       nullptr},
      {"neither the trampoline nor the event",
       {.setaffinityEvent = true, .trampoline = true},
       {},
       {.hook = EventHook::EverySyscallExit,
        .hookWhy = "no tracefs names the sched_setaffinity exit event",
        .trampolineWhy = lacks + "__sched_setaffinity in its BTF"},
       nullptr},
      {"no cgroup iterator",
       {.cgroupIter = true},
       {},
       {.containers = ContainerListing::TaskIter,
        .containersWhy = lacks + "the cgroup iterator (Linux 6.1)"},
       nullptr},
      {"without the cgroup iterator the kernel lacks too",
       {.cgroupIter = true},
       {.cgroupIter = true},
       {.containers = ContainerListing::TaskIter,
        .containersWhy = lacks + "the cgroup iterator (Linux 6.1)"},
       nullptr},
      {"no css task iterator",
       {.cssTaskIter = true},
       {},
       {.containers = ContainerListing::TaskIter,
        .containersWhy = lacks + "the css task iterator (Linux 6.7)"},
       nullptr},
      {"without the css task iterator",
       {},
       {.cssTaskIter = true},
       {.containers = ContainerListing::TaskIter,
        .containersWhy = pretend + "the css task iterator (Linux 6.7)"},
       nullptr},
      {"neither iterator: the cgroup iterator is named",
       {.cssTaskIter = true, .cgroupIter = true},
       {},
       {.containers = ContainerListing::TaskIter,
        .containersWhy = lacks + "the cgroup iterator (Linux 6.1)"},
       nullptr},
      {"Linux 6.1 without tracefs",
       {.taskFromVpid = true, .cssTaskIter = true, .setaffinityEvent = true},
       {},
       {.events = Events::ByNumber,
        .eventsWhy = lacks + "bpf_task_from_vpid (Linux 6.13)",
        .hookWhy = "no tracefs names the sched_setaffinity exit event",
        .containers = ContainerListing::TaskIter,
        .containersWhy = lacks + "the css task iterator (Linux 6.7)"},
       nullptr},
      {"Linux 6.1 without tracefs or trampolines",
       {.taskFromVpid = true, .cssTaskIter = true, .setaffinityEvent = true, .trampoline = true},
       {},
       {.events = Events::ByNumber,
        .eventsWhy = lacks + "bpf_task_from_vpid (Linux 6.13)",
        .hook = EventHook::EverySyscallExit,
        .hookWhy = "no tracefs names the sched_setaffinity exit event",
        .trampolineWhy = lacks + "__sched_setaffinity in its BTF",
        .containers = ContainerListing::TaskIter,
        .containersWhy = lacks + "the css task iterator (Linux 6.7)"},
       nullptr},
      {"no task iterator",
       {.taskIter = true},
       {},
       {},
       "the kernel lacks the task iterator (Linux 5.8)"},
      {"without the task iterator",
       {},
       {.taskIter = true},
       {},
       "pretending the kernel lacks the task iterator (Linux 5.8)"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument says what the kernel has, so the row's lacks are turned round; the second
    // already says what to do without and goes in as it stands.
    Result<Features> r = Plan(allBut(c.lacks), c.without);
    if (c.err != nullptr) {
      // Checked before the message is read, since a plan that went through has no error to
      // compare.
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.err);
      continue;
    }
    // A failed assertion leaves the whole test, so the rows after it do not run; a failed
    // expectation lets the loop go on.
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r.Value(), c.want);
  }
}

// Each row plays a kernel with its own refusals and pins where the loader ends up. Single letters
// serve as the refusal messages, so the wanted reasons show which refusal reached which field.
TEST(PlanTest, WhatTheKernelRefusesRunsALesserWayOrNotAtAll) {
  // A kernel that refuses, with the message returned, an object with the programs of the
  // features given; nullptr where it takes them.
  using refusal = std::function<const char*(const Features&)>;
  // Tells whether escape programs are part of the load. With events off the hook may still hold
  // its default, Trampoline, so a refusal that looked at the hook alone could turn down the
  // listing by itself and fail the load.
  auto events = [](const Features& f) { return f.events != Events::Off; };
  // Goes before the kernel's message in trampolineWhy; in these rows the other reasons hold the
  // message alone.
  const std::string trampoline = "fexit on __sched_setaffinity: ";
  struct tc {
    const char* name;
    Features planned;
    refusal refuses;
    Features want;
    const char* err;  // nullptr: loads
  };
  const tc cases[] = {
      {"takes everything", {}, [](const Features&) -> const char* { return nullptr; }, {}, nullptr},
      {"refuses bpf_task_from_vpid",
       {},
       [](const Features& f) { return f.events == Events::InKernel ? "V" : nullptr; },
       {.events = Events::ByNumber, .eventsWhy = "V"},
       nullptr},
      {"refuses the trampoline",
       {},
       [&](const Features& f) {
         return events(f) && f.hook == EventHook::Trampoline ? "R" : nullptr;
       },
       {.hook = EventHook::SetaffinityExit, .trampolineWhy = trampoline + "R"},
       nullptr},
      {"refuses the trampoline where no event is named",
       {.hookWhy = "N"},
       [&](const Features& f) {
         // The same refusal as in the row before, but the plan already has a hookWhy. The event is
         // therefore not tried, and the hook goes from Trampoline straight to EverySyscallExit
         // with "N" kept.
         return events(f) && f.hook == EventHook::Trampoline ? "R" : nullptr;
       },
       {.hook = EventHook::EverySyscallExit, .hookWhy = "N", .trampolineWhy = trampoline + "R"},
       nullptr},
      {"refuses the trampoline and the event's program",
       {},
       [&](const Features& f) {
         // Two steps down in one row: Trampoline is refused with "R", SetaffinityExit with "H",
         // and EverySyscallExit is taken. Both reasons survive, since each step has its own field.
         return !events(f) || f.hook == EventHook::EverySyscallExit ? nullptr
                : f.hook == EventHook::Trampoline                   ? "R"
                                                                    : "H";
       },
       {.hook = EventHook::EverySyscallExit, .hookWhy = "H", .trampolineWhy = trampoline + "R"},
       nullptr},
      {"refuses the event's program",
       {.hook = EventHook::SetaffinityExit, .trampolineWhy = "T"},
       [&](const Features& f) {
         // The plan starts below the trampoline, so "T" must come through unchanged and without
         // the prefix, while "H" goes to hookWhy.
         return events(f) && f.hook == EventHook::SetaffinityExit ? "H" : nullptr;
       },
       {.hook = EventHook::EverySyscallExit, .hookWhy = "H", .trampolineWhy = "T"},
       nullptr},
      {"refuses every escape program",
       {},
       [&](const Features& f) { return events(f) ? "E" : nullptr; },
       {.events = Events::Off, .eventsWhy = "E"},
       nullptr},
      {"refuses every exit's program, planned so",
       {.hook = EventHook::EverySyscallExit, .hookWhy = "T"},
       [&](const Features& f) { return events(f) ? "E" : nullptr; },
       {.events = Events::Off,
        .eventsWhy = "E",
        .hook = EventHook::EverySyscallExit,
        .hookWhy = "T"},
       nullptr},
      {"refuses the cgroup iterator",
       {},
       [](const Features& f) {
         return f.containers == ContainerListing::CgroupIter ? "C" : nullptr;
       },
       {.containers = ContainerListing::TaskIter, .containersWhy = "C"},
       nullptr},
      {"refuses every container listing",
       {},
       [](const Features& f) {
         // Both ways of listing containers share one reason field, so the later refusal "T"
         // replaces "C" once the listing is off.
         return f.containers == ContainerListing::CgroupIter ? "C"
                : f.containers == ContainerListing::TaskIter ? "T"
                                                             : nullptr;
       },
       {.containers = ContainerListing::Off, .containersWhy = "T"},
       nullptr},
      {"refuses the listing alone", {}, [](const Features&) { return "L"; }, {}, "L"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Features> kept;  // what each load that the kernel took holds
    Result<Features> r = LoadFeatures(c.planned, [&](const Features& f) {
      // A refusal returns before the push, so `kept` holds only the loads that went through, in
      // order.
      if (const char* why = c.refuses(f); why != nullptr) return Error(why);
      kept.push_back(f);
      return Error();
    });
    if (c.err != nullptr) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r.Value(), c.want);
    // The object kept is the last one loaded, with what runs.
    ASSERT_FALSE(kept.empty());
    // Trying a feature beside the listing alone replaces the object kept before, so the right
    // answer is not enough: the last load taken must hold the full set again.
    EXPECT_EQ(kept.back(), c.want);
  }
}

}  // namespace
}  // namespace tarvi::kernel
