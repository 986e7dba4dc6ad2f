/*
 * Checks the dump of all threads' stacks by parking helper threads in a function with a known name
 * and searching the text for it. The test and its threads share one parking object: a thread sets
 * parked, the test waits for that, takes the dump, then sets release. The release has to come
 * before the join, which would otherwise wait forever.
 */
#include "cmd/tarvicd/stacks.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvi::tarvicd {

// Parks the calling thread until released; a name to look for in the traces. Exported, not
// inlined, so the dump can name it.
struct parking {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, parked = false;
};
__attribute__((noinline)) void StackProbeParkedHere(parking& p) {
  std::unique_lock<std::mutex> g(p.mu);
  p.parked = true;
  p.cv.notify_all();
  p.cv.wait(g, [&] { return p.release; });
}

namespace {

// One entry of /proc/self/task stands for one live thread of this process; the names skipped are
// "." and "..".
size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

void waitParked(parking& p) {
  std::unique_lock<std::mutex> g(p.mu);
  p.cv.wait(g, [&] { return p.parked; });
}

void releaseAll(parking& p) {
  std::lock_guard<std::mutex> g(p.mu);
  p.release = true;
  p.cv.notify_all();
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST(StacksTest, NamesTheFunctionsOfEveryThread) {
  parking p;
  std::thread a([&] { StackProbeParkedHere(p); });
  std::thread b([&] { StackProbeParkedHere(p); });
  // Both threads set the same flag, so this returns once the first has parked; the loop below
  // dumps again until both frames show.
  waitParked(p);
  while (count(AllStacks(), "StackProbeParkedHere") < 2) std::this_thread::yield();
  std::string text = AllStacks();
  EXPECT_EQ(count(text, "thread "), threadCount());
  EXPECT_NE(text.find("tarvi::tarvicd::StackProbeParkedHere("), std::string::npos) << text;
  EXPECT_NE(text.find("tarvi::tarvicd::AllStacks"), std::string::npos) << text;
  releaseAll(p);
  a.join();
  b.join();
}

TEST(StacksTest, AThreadThatNeverAnswersDoesNotHangTheDump) {
  InitStackCapture();
  parking p;
  std::thread deaf([&] {
    sigset_t all;
    // Blocking comes before parking, so once parked is seen this thread already holds back the
    // signals that can be blocked.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    StackProbeParkedHere(p);
  });
  waitParked(p);
  std::string text = AllStacks();
  EXPECT_NE(text.find("(no answer)"), std::string::npos) << text;
  releaseAll(p);
  deaf.join();
}

TEST(StacksTest, WritesAtMostTheBufferSize) {
  char small[10];
  EXPECT_EQ(WriteAllStacks(small, sizeof small), sizeof small);
  std::string whole = AllStacks();
  EXPECT_LT(sizeof small, whole.size());
  EXPECT_EQ(whole.compare(0, sizeof small, small, sizeof small), 0);
}

}  // namespace
}  // namespace tarvi::tarvicd
