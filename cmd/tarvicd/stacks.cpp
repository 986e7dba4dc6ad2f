#include "cmd/tarvicd/stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include "utils/error.h"
#include "utils/log.h"
#include "utils/roots.h"
#include "utils/task_dir.h"

namespace tarvi::tarvicd {
namespace {

constexpr int kMaxFrames = 64;
constexpr long kAnswerTimeoutNs = 500'000'000;

// One capture request, shared with the signal handler. Its state word holds a generation and
// a phase, so an answer that comes after its request timed out is recognised and dropped.
enum Phase : uint64_t { kOpen = 0, kWriting = 1, kDone = 2, kClosed = 3 };

struct Request {
  std::atomic<uint64_t> state{kClosed};
  std::atomic<pid_t> tid{0};
  void* frames[kMaxFrames];
  int n = 0;
  sem_t done;
};

Request* request = nullptr;
int captureSignal = 0;
std::mutex captureMu;  // one capture at a time

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Runs on the asked thread: only backtrace() (warmed up, so it does not allocate), atomics and
// sem_post, all safe in a handler.
void onCaptureSignal(int) {
  int savedErrno = errno;
  Request* r = request;
  uint64_t s = r->state.load(std::memory_order_acquire);
  if ((s & 3) == kOpen && r->tid.load(std::memory_order_relaxed) == currentTid() &&
      r->state.compare_exchange_strong(s, (s & ~3ull) | kWriting)) {
    r->n = backtrace(r->frames, kMaxFrames);
    r->state.store((s & ~3ull) | kDone, std::memory_order_release);
    sem_post(&r->done);
  }
  errno = savedErrno;
}

// Asks thread `tid` for its frames; empty when it does not answer in time. Sets `gone` when
// the thread ended after it was listed.
std::vector<void*> captureThread(pid_t tid, uint64_t gen, bool* gone) {
  Request* r = request;
  while (sem_trywait(&r->done) == 0) {
  }
  r->tid.store(tid, std::memory_order_relaxed);
  r->state.store(gen << 2 | kOpen, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, captureSignal) != 0) {
    r->state.store(gen << 2 | kClosed);
    *gone = errno == ESRCH;
    return {};
  }
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += kAnswerTimeoutNs;
  deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
  deadline.tv_nsec %= 1'000'000'000;
  while (sem_timedwait(&r->done, &deadline) != 0) {
    if (errno == EINTR) continue;
    uint64_t open = gen << 2 | kOpen;
    if (r->state.compare_exchange_strong(open, gen << 2 | kClosed)) return {};
    // The thread is writing its answer right now; it finishes without blocking.
    while (sem_wait(&r->done) != 0) {
    }
    break;
  }
  // The first two frames are the handler and the kernel's signal return trampoline.
  int skip = std::min(r->n, 2);
  std::vector<void*> frames(r->frames + skip, r->frames + r->n);
  r->state.store(gen << 2 | kClosed);
  return frames;
}

std::string symbolize(void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0) return Sprintf("%p ??", addr);
  std::string object = info.dli_fname ? info.dli_fname : "??";
  if (!info.dli_sname) {
    auto off = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    return Sprintf("%p ?? (%s+0x%lx)", addr, object.c_str(), static_cast<unsigned long>(off));
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  free(demangled);
  auto off = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr);
  return Sprintf("%p %s+0x%lx (%s)", addr, name.c_str(), static_cast<unsigned long>(off),
                 object.c_str());
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  DIR* d = opendir(SelfTaskDir(Roots{}).c_str());
  if (!d) return {currentTid()};
  while (dirent* e = readdir(d)) {
    pid_t tid;
    if (ParseTaskId(e->d_name, &tid)) tids.push_back(tid);
  }
  closedir(d);
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string threadName(pid_t tid) {
  std::ifstream in(SelfTaskComm(Roots{}, tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::string captureAll() {
  std::lock_guard<std::mutex> g(captureMu);
  static uint64_t gen = 0;
  std::string out;
  pid_t self = currentTid();
  for (pid_t tid : listThreads()) {
    std::vector<void*> frames;
    bool gone = false;
    if (tid == self) {
      void* buf[kMaxFrames];
      int n = backtrace(buf, kMaxFrames);
      frames.assign(buf, buf + n);
    } else {
      frames = captureThread(tid, ++gen, &gone);
    }
    if (gone) continue;  // ended meanwhile: nothing to show
    if (!out.empty()) out += "\n";
    out += Sprintf("thread %d [%s]:\n", tid, threadName(tid).c_str());
    if (frames.empty()) out += "  (no answer)\n";
    for (size_t i = 0; i < frames.size(); i++) {
      out += Sprintf("  #%-2zu %s\n", i, symbolize(frames[i]).c_str());
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

void InitStackCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    request = new Request();
    sem_init(&request->done, 0, 0);
    void* warm[4];
    backtrace(warm, 4);  // loads the unwinder now, not inside a handler
    captureSignal = SIGRTMIN + 4;
    struct sigaction sa {};
    sa.sa_handler = onCaptureSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(captureSignal, &sa, nullptr);
  });
}

size_t WriteAllStacks(char* buf, size_t cap) {
  InitStackCapture();
  std::string text = captureAll();
  size_t n = std::min(cap, text.size());
  memcpy(buf, text.data(), n);
  return n;
}

std::string AllStacks() {
  std::vector<char> buf(16384);
  for (;;) {
    size_t n = WriteAllStacks(buf.data(), buf.size());
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

void dumpStacks() {
  if (!log::Enabled(log::Level::Info)) return;  // nobody would see it
  log::Infof("=======================\n%s\n=======================", AllStacks().c_str());
}

}  // namespace tarvi::tarvicd
