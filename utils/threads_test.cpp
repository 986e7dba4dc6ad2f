/*
 * Checks that the thread helpers finish their work before returning or joining, and that a blocked
 * real-time waiter raises the priority of a PiMutex holder. The priority is read from /proc, so
 * the tests need Linux.
 */
#include "utils/threads.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarvi {
namespace {

TEST(ThreadsTest, RunBothReturnsOnceBothHaveEnded) {
  std::atomic<bool> a{false};
  bool b = false;
  RunBoth([&] { a = true; }, [&] { b = true; });
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(ThreadsTest, StartOrRunInlineRunsOnAnotherThread) {
  std::thread::id ran;
  {
    // The scope's end joins the thread, so ran is written before it is read.
    std::jthread t = StartOrRunInline([&] { ran = std::this_thread::get_id(); });
  }
  EXPECT_NE(ran, std::this_thread::get_id());
}

// The kernel's priority of thread `tid` (field 18 of its stat): 20 for an ordinary thread at
// nice 0, -2 at SCHED_FIFO 1.
int kernelPriority(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name in parentheses may itself hold blanks or a ')', so fields are counted from
  // after the last one, where field 3 begins.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 18; i++) rest >> field;
  return std::stoi(field);
}

TEST(PiMutexTest, ARealTimeWaiterLiftsTheHolder) {
  PiMutex mu;
  // Taken before the waiter starts, so that the waiter must block.
  std::unique_lock<PiMutex> held(mu);
  const pid_t holder = static_cast<pid_t>(::syscall(SYS_gettid));
  const int ordinary = kernelPriority(holder);
  std::atomic<bool> realTime{false};
  std::jthread waiter([&] {
    sched_param p{};
    p.sched_priority = 1;
    realTime = ::sched_setscheduler(0, SCHED_FIFO, &p) == 0;
    std::lock_guard<PiMutex> g(mu);
  });
  int lifted = ordinary;
  // Polls for about one second at most.
  for (int i = 0; i < 500 && lifted == ordinary; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lifted = kernelPriority(holder);
  }
  if (!realTime) {
    // Unlock first: leaving the test joins the waiter, which would otherwise wait for this mutex
    // forever.
    held.unlock();
    GTEST_SKIP() << "no real-time priority here";
  }
  EXPECT_EQ(lifted, -2);
  held.unlock();
  waiter.join();
  EXPECT_EQ(kernelPriority(holder), ordinary);
}

}  // namespace
}  // namespace tarvi
