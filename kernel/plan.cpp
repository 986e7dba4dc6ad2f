#include "kernel/plan.h"

#include <string>

namespace tarvi::kernel {
namespace {

// Why a piece is not used: the kernel lacks it, or the caller asked to do without it.
std::string lacking(bool asked, const char* piece) {
  return std::string(asked ? "pretending the kernel lacks " : "the kernel lacks ") + piece;
}

// Moves `f` to the hook below the one the kernel refused, noting why; false below the last.
bool stepDown(Features& f, const Error& refused) {
  if (f.hook == EventHook::Trampoline) {
    f.trampolineWhy = refused.Wrap("fexit on __sched_setaffinity").Message();
    f.hook = f.hookWhy.empty() ? EventHook::SetaffinityExit : EventHook::EverySyscallExit;
    return true;
  }
  if (f.hook == EventHook::SetaffinityExit) {
    // A kernel may refuse what the event's program calls; every exit's program is the same.
    f.hookWhy = refused.Message();
    f.hook = EventHook::EverySyscallExit;
    return true;
  }
  return false;
}

}  // namespace

Result<Features> Plan(const Pieces& has, const Pieces& without) {
  // Every program numbers tasks through the namespace the task iterator learns.
  if (!has.taskIter || without.taskIter) {
    return Error(lacking(has.taskIter, "the task iterator (Linux 5.8)"));
  }
  Features f;
  if (!has.taskFromVpid || without.taskFromVpid) {
    f.events = Events::ByNumber;
    f.eventsWhy = lacking(has.taskFromVpid, "bpf_task_from_vpid (Linux 6.13)");
  }
  f.hook = EventHook::SetaffinityExit;
  if (!has.setaffinityEvent || without.setaffinityEvent) {
    f.hook = EventHook::EverySyscallExit;
    f.hookWhy = without.setaffinityEvent
                    ? "pretending the kernel lacks the sched_setaffinity exit event"
                    : "no tracefs names the sched_setaffinity exit event";
  }
  // The exit hooks stay planned below the trampoline: the kernel may still refuse it.
  if (!has.trampoline || without.trampoline) {
    f.trampolineWhy = lacking(has.trampoline, "__sched_setaffinity in its BTF");
  } else {
    f.hook = EventHook::Trampoline;
  }
  if (!has.cgroupIter || without.cgroupIter) {
    f.containers = ContainerListing::TaskIter;
    f.containersWhy = lacking(has.cgroupIter, "the cgroup iterator (Linux 6.1)");
  } else if (!has.cssTaskIter || without.cssTaskIter) {
    f.containers = ContainerListing::TaskIter;
    f.containersWhy = lacking(has.cssTaskIter, "the css task iterator (Linux 6.7)");
  }
  return f;
}

Result<Features> LoadFeatures(const Features& planned, const LoadFunc& load) {
  if (Error err = load(planned); !err) return planned;
  Features f = planned;
  Features base = f;
  base.events = Events::Off;
  base.containers = ContainerListing::Off;
  if (Error err = load(base); err) return err;
  // Each way a feature may run, from the best, until the kernel takes one.
  for (Events e : {Events::InKernel, Events::ByNumber}) {
    if (f.events != e) continue;
    Features t = base;
    t.events = e;
    Error err = load(t);
    Error lesser = err;
    while (lesser && stepDown(t, lesser)) lesser = load(t);
    if (!lesser) {
      f.hook = t.hook;
      f.hookWhy = t.hookWhy;
      f.trampolineWhy = t.trampolineWhy;
      continue;
    }
    f.events = e == Events::InKernel ? Events::ByNumber : Events::Off;
    f.eventsWhy = err.Message();
  }
  for (ContainerListing c : {ContainerListing::CgroupIter, ContainerListing::TaskIter}) {
    if (f.containers != c) continue;
    Features t = base;
    t.containers = c;
    if (Error err = load(t); err) {
      bool cgroupIter = c == ContainerListing::CgroupIter;
      f.containers = cgroupIter ? ContainerListing::TaskIter : ContainerListing::Off;
      f.containersWhy = err.Message();
    }
  }
  if (Error err = load(f); err) return err;
  return f;
}

}  // namespace tarvi::kernel
