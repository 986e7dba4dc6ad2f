// Loads the real BPF programs into the running kernel (the verifier must accept them) and checks
// what they list and report about this test process. Nothing here changes a mask: each
// sched_setaffinity call writes back the mask its thread already has.
#include "kernel/bpf_tasks.h"
#include "kernel/plan.h"
#include "kernel/probe.h"
#include "utils/clock.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#ifdef TARVI_HAVE_BPF
#include <bpf/bpf.h>
#endif

#include <gtest/gtest.h>

namespace tarvi::kernel {
namespace {

cpus::cpuSet cpus(std::initializer_list<uint32_t> list) { return cpus::cpuSet::Of(list); }

bool listed(const std::vector<TaskId>& tasks, TaskId t) {
  return std::find(tasks.begin(), tasks.end(), t) != tasks.end();
}

// A task whose affinity the kernel fixes although it may run on CPUs 0 and 1 (an unbound
// workqueue worker), or 0.
pid_t pinnedKernelThread() {
  for (pid_t pid = 2; pid < 4096; pid++) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 9 && rest >> field; i++) {
    }
    if ((std::stoull(field) & 0x04000000) == 0) continue;
    cpu_set_t m;
    if (::sched_getaffinity(pid, sizeof m, &m) == 0 && CPU_ISSET(0, &m) && CPU_ISSET(1, &m)) {
      return pid;
    }
  }
  return 0;
}

class BpfTasks : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs";
    Result<std::unique_ptr<TaskSource>> r = OpenBpfTaskSource(Roots{});
#ifdef TARVI_HAVE_BPF
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
#else
    if (!r.Ok()) GTEST_SKIP() << r.Err().Message();
#endif
    src = r.TakeValue();
  }
  std::unique_ptr<TaskSource> src;
  const TaskId self{.pid = ::getpid(), .tid = static_cast<pid_t>(::syscall(SYS_gettid))};
};

TEST_F(BpfTasks, ListsByMaskAndLeavesPinnedKernelThreadsOut) {
  // This thread may run on every online CPU: it holds CPU 1 and another.
  Result<std::vector<TaskId>> remove = src->HostTasks(cpus({1}), Listing::Remove);
  ASSERT_TRUE(remove.Ok()) << remove.Err().Message();
  EXPECT_TRUE(listed(remove.Value(), self));

  Result<std::vector<TaskId>> has = src->HostTasks(cpus({1}), Listing::GiveBack);
  ASSERT_TRUE(has.Ok());
  EXPECT_FALSE(listed(has.Value(), self));

  if (pid_t k = pinnedKernelThread(); k != 0) {
    EXPECT_FALSE(listed(remove.Value(), TaskId{.pid = k, .tid = k})) << "kernel thread " << k;
  }

  // A CPU beyond the possible ones is one no task can lack.
  Result<std::vector<TaskId>> impossible = src->HostTasks(cpus({1000}), Listing::GiveBack);
  ASSERT_TRUE(impossible.Ok());
  EXPECT_TRUE(impossible.Value().empty());

  Result<std::vector<TaskId>> none = src->HostTasks(cpus({}), Listing::Remove);
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none.Value().empty());
}

// Collects what RunEvents hands over, on a thread of its own.
class escapes {
 public:
  explicit escapes(TaskSource& src) : src(src) {
    thread = std::thread([this] {
      this->src.RunEvents({.escapes =
                               [this](const std::vector<TaskId>& batch) {
                                 std::lock_guard<std::mutex> g(mu);
                                 seen.insert(seen.end(), batch.begin(), batch.end());
                                 cv.notify_all();
                               },
                           .unnamed = [] {},
                           .lost = [](uint64_t) {}});
    });
  }
  ~escapes() {
    src.StopEvents();
    thread.join();
  }
  // Whether a report of thread `tid` arrives within 5 seconds.
  bool Named(pid_t tid) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return countNoLock(tid) > 0; });
  }
  // The reports of thread `tid` so far.
  long Count(pid_t tid) {
    std::lock_guard<std::mutex> g(mu);
    return countNoLock(tid);
  }

 private:
  long countNoLock(pid_t tid) {
    return std::count_if(seen.begin(), seen.end(), [&](TaskId t) { return t.tid == tid; });
  }

  TaskSource& src;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TaskId> seen;
  std::thread thread;
};

// A thread that waits until it goes out of scope.
class parkedThread {
 public:
  parkedThread() {
    std::promise<pid_t> started;
    thread = std::thread([&started, this] {
      started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      done.get_future().wait();
    });
    tid = started.get_future().get();
  }
  ~parkedThread() {
    done.set_value();
    thread.join();
  }
  pid_t tid = 0;

 private:
  std::promise<void> done;
  std::thread thread;
};

// Writes back the mask `tid` already has, through the number `arg` (0: the caller).
void setSameMask(pid_t tid, pid_t arg) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(tid, sizeof mask, &mask), 0);
  ASSERT_EQ(::sched_setaffinity(arg, sizeof mask, &mask), 0);
}

TEST_F(BpfTasks, ReportsASetaffinityThatKeepsAWatchedCpu) {
  src->WatchCpus(cpus({1}));
  escapes seen(*src);
  setSameMask(self.tid, 0);
  EXPECT_TRUE(seen.Named(self.tid));
}

// Each set of pieces a kernel may lack: what runs, and that it lists and reports.
TEST(BpfTiers, EachFeatureRunsTheWayTheKernelAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs";
#ifndef TARVI_HAVE_BPF
  GTEST_SKIP() << "built without BPF support";
#endif
  const std::string pretend = "pretending the kernel lacks ";
  // Where no tracefs names the event (a host that has not mounted it), every exit runs it.
  const bool event = HasSetaffinityEvent(Roots{}.sys);
  const std::string noEvent = event ? "" : "no tracefs names the sched_setaffinity exit event";
  const EventHook exit = event ? EventHook::SetaffinityExit : EventHook::EverySyscallExit;
  // The exit programs, the trampoline pretended missing, in the features `f` names.
  const std::string noTrampoline = pretend + "__sched_setaffinity in its BTF";
  auto exits = [&](Features f) {
    if (f.hook == EventHook::Trampoline) f.hook = exit;
    if (f.hookWhy.empty()) f.hookWhy = noEvent;
    f.trampolineWhy = noTrampoline;
    return f;
  };
  struct tc {
    const char* name;
    Pieces without;
    Features want;
  };
  const tc cases[] = {
      {"everything", {}, {.hookWhy = noEvent}},
      {"the trampoline without bpf_task_from_vpid",
       {.taskFromVpid = true},
       {.events = Events::ByNumber,
        .eventsWhy = pretend + "bpf_task_from_vpid (Linux 6.13)",
        .hookWhy = noEvent}},
      {"the exit programs", {.trampoline = true}, exits({})},
      {"no bpf_task_from_vpid",
       {.taskFromVpid = true, .trampoline = true},
       exits(
           {.events = Events::ByNumber, .eventsWhy = pretend + "bpf_task_from_vpid (Linux 6.13)"})},
      {"no css task iterator",
       {.cssTaskIter = true, .trampoline = true},
       exits({.containers = ContainerListing::TaskIter,
              .containersWhy = pretend + "the css task iterator (Linux 6.7)"})},
      {"no cgroup iterator",
       {.cgroupIter = true, .trampoline = true},
       exits({.containers = ContainerListing::TaskIter,
              .containersWhy = pretend + "the cgroup iterator (Linux 6.1)"})},
      {"no sched_setaffinity exit event",
       {.setaffinityEvent = true, .trampoline = true},
       exits({.hook = EventHook::EverySyscallExit,
              .hookWhy = pretend + "the sched_setaffinity exit event"})},
      {"neither the event nor bpf_task_from_vpid",
       {.taskFromVpid = true, .setaffinityEvent = true, .trampoline = true},
       exits({.events = Events::ByNumber,
              .eventsWhy = pretend + "bpf_task_from_vpid (Linux 6.13)",
              .hook = EventHook::EverySyscallExit,
              .hookWhy = pretend + "the sched_setaffinity exit event"})},
  };
  // On a kernel that lacks a piece (an older kernel booted for the purpose) each case runs as
  // the probe and the pretended lacks plan it together: every plan must load as planned.
  Result<Pieces> has = ProbePieces(Roots{});
  ASSERT_TRUE(has.Ok()) << has.Err().Message();
  const bool complete = has.Value() == Pieces{.taskFromVpid = true,
                                              .cssTaskIter = true,
                                              .cgroupIter = true,
                                              .taskIter = true,
                                              .setaffinityEvent = event,
                                              .trampoline = true};
  // A kernel may refuse fexit programs it could name (built or configured so): the trampoline's
  // cases then run on the exit hooks, with the kernel's refusal as why.
  Features bestRuns;
  {
    Result<OpenedKernel> best = OpenKernel(Roots{}, {});
    ASSERT_TRUE(best.Ok()) << best.Err().Message();
    bestRuns = best.Value().features;
  }
  const bool refused = has.Value().trampoline && bestRuns.hook != EventHook::Trampoline;
  if (refused) {
    // Refused at load or at attach, and said so.
    EXPECT_NE(bestRuns.trampolineWhy.find("fexit on __sched_setaffinity: "), std::string::npos)
        << bestRuns.trampolineWhy;
  }
  const TaskId self{.pid = ::getpid(), .tid = static_cast<pid_t>(::syscall(SYS_gettid))};
  // A parked thread whose mask is set by its number.
  parkedThread worker;
  const pid_t other = worker.tid;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OpenedKernel> k = OpenKernel(Roots{}, c.without);
    ASSERT_TRUE(k.Ok()) << k.Err().Message();
    Result<Features> planned = Plan(has.Value(), c.without);
    ASSERT_TRUE(planned.Ok()) << planned.Err().Message();
    Features want = complete ? c.want : planned.Value();
    if (refused && want.hook == EventHook::Trampoline) {
      want.hook = want.hookWhy.empty() ? EventHook::SetaffinityExit : EventHook::EverySyscallExit;
      want.trampolineWhy = bestRuns.trampolineWhy;
    }
    EXPECT_EQ(k.Value().features, want);
    TaskSource& src = *k.Value().tasks;
    Result<std::vector<TaskId>> remove = src.HostTasks(cpus({1}), Listing::Remove);
    ASSERT_TRUE(remove.Ok()) << remove.Err().Message();
    EXPECT_TRUE(listed(remove.Value(), self));
    src.WatchCpus(cpus({1}));
    escapes seen(src);
    setSameMask(self.tid, self.tid);  // itself, by its number
    EXPECT_TRUE(seen.Named(self.tid));
    setSameMask(other, other);  // another thread, by its number
    EXPECT_TRUE(seen.Named(other));
  }

  Result<OpenedKernel> none = OpenKernel(Roots{}, {.taskIter = true});
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Message(), pretend + "the task iterator (Linux 5.8)");
}

// A child that sets its own mask to the one it has, and ends; its pid.
pid_t childSettingItsOwnMask() {
  pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t m;
    bool ok =
        ::sched_getaffinity(0, sizeof m, &m) == 0 && ::sched_setaffinity(0, sizeof m, &m) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
}

TEST_F(BpfTasks, KeepsTheChoicesOfOtherProcessesWhileCpusAreWatched) {
  auto tids = [](const Choices& c) {
    std::vector<pid_t> out;
    for (const TaskChoice& t : c.seen) out.push_back(t.tid);
    return out;
  };
  src->WatchCpus(cpus({1}));
  (void)src->TakeChoices();
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);  // ours: no choice
  const pid_t child = childSettingItsOwnMask();
  ASSERT_GT(child, 0);
  Choices c = src->TakeChoices();
  EXPECT_EQ(tids(c), std::vector<pid_t>{child});
  EXPECT_EQ(c.lost, 0u);
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_GT(c.seen[0].startNs, 0u);
  EXPECT_GT(c.seen[0].atNs, 0u);
  EXPECT_TRUE(src->TakeChoices().seen.empty());  // answered once

  src->WatchCpus(cpus({}));
  ASSERT_GT(childSettingItsOwnMask(), 0);
  EXPECT_TRUE(src->TakeChoices().seen.empty());
}

#ifdef TARVI_HAVE_BPF
// The names of the programs this process's BPF links run, from the links' fdinfo.
std::multiset<std::string> linkedPrograms() {
  std::multiset<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    std::string line;
    uint32_t progId = 0;
    bool link = false;
    while (std::getline(f, line)) {
      link = link || line.starts_with("link_type:");
      if (line.starts_with("prog_id:")) progId = static_cast<uint32_t>(std::stoul(line.substr(8)));
    }
    if (!link || progId == 0) continue;
    int fd = bpf_prog_get_fd_by_id(progId);
    if (fd < 0) continue;
    bpf_prog_info info = {};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) out.insert(info.name);
    ::close(fd);
  }
  return out;
}

TEST_F(BpfTasks, TheEscapeProgramRunsOnlyWhileCpusAreWatched) {
  auto escapeLinks = [] {
    std::multiset<std::string> progs = linkedPrograms();
    return std::count_if(progs.begin(), progs.end(), [](const std::string& n) {
      return n.starts_with("on_setaffinity") || n.starts_with("on_sys_exit");
    });
  };
  EXPECT_EQ(escapeLinks(), 0);
  src->WatchCpus(cpus({1}));
  EXPECT_EQ(escapeLinks(), 1);
  src->WatchCpus(cpus({0, 1}));
  EXPECT_EQ(escapeLinks(), 1);
  src->WatchCpus(cpus({}));
  EXPECT_EQ(escapeLinks(), 0);
  // And again, reporting as before.
  src->WatchCpus(cpus({1}));
  escapes seen(*src);
  setSameMask(self.tid, 0);
  EXPECT_TRUE(seen.Named(self.tid));
}
#endif

TEST_F(BpfTasks, AHeldBackTaskIsNotReportedUntilItsTimeIsUp) {
  src->WatchCpus(cpus({1}));
  escapes seen(*src);
  (void)src->TakeHeld();
  src->HoldBack({self}, ClockNs(CLOCK_MONOTONIC) + 60'000'000'000);
  setSameMask(self.tid, 0);
  setSameMask(self.tid, 0);
  // Another task still is.
  pid_t otherTid = 0;
  std::thread other([&] {
    otherTid = static_cast<pid_t>(::syscall(SYS_gettid));
    setSameMask(otherTid, 0);
  });
  other.join();
  EXPECT_TRUE(seen.Named(otherTid));
  HeldReports h = src->TakeHeld();
  EXPECT_EQ(h.byTask, (std::map<pid_t, uint64_t>{{self.tid, 2}}));
  EXPECT_EQ(h.unnamed, 0u);
  EXPECT_TRUE(src->TakeHeld().byTask.empty());  // taken once
  // Held again, the count goes on; once the time is up, it is reported again.
  setSameMask(self.tid, 0);
  src->HoldBack({self}, ClockNs(CLOCK_MONOTONIC));
  setSameMask(self.tid, 0);
  EXPECT_TRUE(seen.Named(self.tid));
  EXPECT_EQ(src->TakeHeld().byTask, (std::map<pid_t, uint64_t>{{self.tid, 1}}));
}

TEST_F(BpfTasks, AHoldIsForTheTaskThatStartedThenNotForItsId) {
  src->WatchCpus(cpus({1}));
  escapes seen(*src);
  (void)src->TakeHeld();
  // Held as the task that had this id before: this one is reported as any other.
  TaskId earlier = self;
  earlier.startNs = 1;
  src->HoldBack({earlier}, ClockNs(CLOCK_MONOTONIC) + 60'000'000'000);
  setSameMask(self.tid, 0);
  EXPECT_TRUE(seen.Named(self.tid));
  EXPECT_TRUE(src->TakeHeld().byTask.empty());
}

#if defined(__x86_64__)
// An ia32 system call from this 64-bit thread through int $0x80, with rdi 0, where a native
// sched_setaffinity has its pid; the call's result. The kernel returns r8-r11 cleared.
long ia32Call(long nr, long b, long c, long d) {
  long ret = nr;
  __asm__ volatile("int $0x80"
                   : "+a"(ret)
                   : "b"(b), "c"(c), "d"(d), "D"(0L)
                   : "r8", "r9", "r10", "r11", "memory", "cc");
  return ret;
}

// Whether ia32 calls work here: a kernel without ia32 emulation, or a hypervisor without the
// int $0x80 gate, faults the caller instead. Tried in a child.
bool ia32CallsWork() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(ia32Call(20 /* getpid */, 0, 0, 0) == ::getpid() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// A 32-bit call numbers system calls by another table: ia32's 203 is setreuid32, and
// sched_setaffinity is 241 there, which only the trampoline sees.
TEST(BpfIa32, ReportsBySystemCallTableAndNotByNumberAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs";
#if !defined(TARVI_HAVE_BPF) || !defined(__x86_64__)
  GTEST_SKIP() << "needs the BPF programs on x86-64";
#else
  if (!ia32CallsWork()) GTEST_SKIP() << "int $0x80 faults here: no ia32 system call to make";
  // Below 4 GiB, where an ia32 call can point.
  void* low =
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  auto* mask = static_cast<cpu_set_t*>(low);
  ASSERT_EQ(::sched_getaffinity(0, sizeof *mask, mask), 0);
  const long maskAt = static_cast<long>(reinterpret_cast<uintptr_t>(low));
  const TaskId self{.pid = ::getpid(), .tid = static_cast<pid_t>(::syscall(SYS_gettid))};
  struct tc {
    const char* name;
    Pieces without;
    EventHook hook;
    long nr, b = 0, c = 0, d = 0;  // the ia32 call, returning 0 without changing anything
    long reports;                  // of this thread
  };
  const tc cases[] = {
      {.name = "setreuid32(-1, -1) at every exit",
       .without = {.setaffinityEvent = true, .trampoline = true},
       .hook = EventHook::EverySyscallExit,
       .nr = 203,
       .b = -1,
       .c = -1,
       .reports = 0},
      {.name = "ia32 sched_setaffinity of the caller on the trampoline",
       .hook = EventHook::Trampoline,
       .nr = 241,
       .c = sizeof *mask,
       .d = maskAt,
       .reports = 1},
  };
  // A parked thread whose mask is set after each call: its report comes after the call's.
  parkedThread worker;
  const pid_t other = worker.tid;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OpenedKernel> k = OpenKernel(Roots{}, c.without);
    ASSERT_TRUE(k.Ok()) << k.Err().Message();
    if (k.Value().features.hook != c.hook) {
      std::printf("%s: skipped, %s\n", c.name, HookLine(k.Value().features).c_str());
      continue;
    }
    TaskSource& src = *k.Value().tasks;
    src.WatchCpus(cpus({1}));
    escapes seen(src);
    EXPECT_EQ(ia32Call(c.nr, c.b, c.c, c.d), 0);
    setSameMask(other, other);
    // The reports come in order: the ia32 call's, if sent, is in by the worker's.
    EXPECT_TRUE(seen.Named(other));
    EXPECT_EQ(seen.Count(self.tid), c.reports);
  }
  ::munmap(low, 4096);
#endif
}

TEST_F(BpfTasks, StopBeforeRunReturnsAtOnce) {
  src->StopEvents();
  src->RunEvents(
      {.escapes = [](const std::vector<TaskId>&) {}, .unnamed = [] {}, .lost = [](uint64_t) {}});
}

}  // namespace
}  // namespace tarvi::kernel
