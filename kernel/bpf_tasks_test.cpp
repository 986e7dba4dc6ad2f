// Loads the real BPF programs into the running kernel (the verifier must accept them) and checks
// what they list and report about this test process. Nothing here changes a mask: each
// sched_setaffinity call writes back the mask its thread already has.
#include "kernel/bpf_tasks.h"
#include "kernel/plan.h"
#include "kernel/probe.h"
#include "utils/clock.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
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
    return cv.wait_for(g, std::chrono::seconds(5), [&] {
      return std::any_of(seen.begin(), seen.end(), [&](TaskId t) { return t.tid == tid; });
    });
  }

 private:
  TaskSource& src;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TaskId> seen;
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
  const Features all{.hook = event ? EventHook::SetaffinityExit : EventHook::EverySyscallExit,
                     .hookWhy = event ? "" : "no tracefs names the sched_setaffinity exit event"};
  auto with = [&all](Features f) {
    f.hook = all.hook;
    f.hookWhy = all.hookWhy;
    return f;
  };
  struct tc {
    const char* name;
    Pieces without;
    Features want;
  };
  const tc cases[] = {
      {"everything", {}, all},
      {"no bpf_task_from_vpid",
       {.taskFromVpid = true},
       with({.events = Events::ByNumber,
             .eventsWhy = pretend + "bpf_task_from_vpid (Linux 6.13)"})},
      {"no css task iterator",
       {.cssTaskIter = true},
       with({.containers = ContainerListing::TaskIter,
             .containersWhy = pretend + "the css task iterator (Linux 6.7)"})},
      {"no cgroup iterator",
       {.cgroupIter = true},
       with({.containers = ContainerListing::TaskIter,
             .containersWhy = pretend + "the cgroup iterator (Linux 6.1)"})},
      {"no sched_setaffinity exit event",
       {.setaffinityEvent = true},
       {.hook = EventHook::EverySyscallExit,
        .hookWhy = pretend + "the sched_setaffinity exit event"}},
      {"neither the event nor bpf_task_from_vpid",
       {.taskFromVpid = true, .setaffinityEvent = true},
       {.events = Events::ByNumber,
        .eventsWhy = pretend + "bpf_task_from_vpid (Linux 6.13)",
        .hook = EventHook::EverySyscallExit,
        .hookWhy = pretend + "the sched_setaffinity exit event"}},
  };
  // On a kernel that lacks a piece (an older kernel booted for the purpose) each case runs as
  // the probe and the pretended lacks plan it together: every plan must load as planned.
  Result<Pieces> has = ProbePieces(Roots{});
  ASSERT_TRUE(has.Ok()) << has.Err().Message();
  const bool complete = has.Value() == Pieces{.taskFromVpid = true,
                                              .cssTaskIter = true,
                                              .cgroupIter = true,
                                              .taskIter = true,
                                              .setaffinityEvent = event};
  const TaskId self{.pid = ::getpid(), .tid = static_cast<pid_t>(::syscall(SYS_gettid))};
  // A parked thread whose mask is set by its number.
  std::promise<pid_t> workerTid;
  std::promise<void> done;
  std::thread worker([&] {
    workerTid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    done.get_future().wait();
  });
  const pid_t other = workerTid.get_future().get();
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OpenedKernel> k = OpenKernel(Roots{}, c.without);
    ASSERT_TRUE(k.Ok()) << k.Err().Message();
    Result<Features> planned = Plan(has.Value(), c.without);
    ASSERT_TRUE(planned.Ok()) << planned.Err().Message();
    EXPECT_EQ(k.Value().features, complete ? c.want : planned.Value());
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
  done.set_value();
  worker.join();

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
  src->HoldBack({self.tid}, ClockNs(CLOCK_MONOTONIC) + 60'000'000'000);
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
  src->HoldBack({self.tid}, ClockNs(CLOCK_MONOTONIC));
  setSameMask(self.tid, 0);
  EXPECT_TRUE(seen.Named(self.tid));
  EXPECT_EQ(src->TakeHeld().byTask, (std::map<pid_t, uint64_t>{{self.tid, 1}}));
}

TEST_F(BpfTasks, StopBeforeRunReturnsAtOnce) {
  src->StopEvents();
  src->RunEvents(
      {.escapes = [](const std::vector<TaskId>&) {}, .unnamed = [] {}, .lost = [](uint64_t) {}});
}

}  // namespace
}  // namespace tarvi::kernel
