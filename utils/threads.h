#pragma once

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

// Extra threads are a speed-up, never a condition: where the process cannot start one, the work
// runs on the calling thread instead of failing.
namespace tarvi {

/// Starts `fn` on a new thread (joined when the result is destroyed); the result is not joinable
/// when no thread can be started, and `fn` has not run then.
template <typename Fn>
std::jthread TryStartThread(Fn&& fn) {
  try {
    return std::jthread(std::forward<Fn>(fn));
  } catch (const std::system_error&) {
    return std::jthread();
  }
}

/// Starts `fn` on a new thread, or runs it to its end on the calling thread when no thread can
/// be started; the result joins on destruction and is not joinable when `fn` ran inline.
template <typename Fn>
std::jthread StartOrRunInline(Fn&& fn) {
  std::jthread t = TryStartThread(fn);
  if (!t.joinable()) fn();
  return t;
}

/// Runs `a` on a new thread and `b` on the calling thread at the same time, and returns once
/// both have ended; when no thread can be started, `a` runs first and `b` after it.
template <typename A, typename B>
void RunBoth(A&& a, B&& b) {
  std::jthread t = StartOrRunInline(a);
  b();
}

/// A mutex whose holder runs at the priority of its highest waiter, so that a real-time thread
/// waiting for it never waits behind the ordinary tasks that keep its holder off a CPU.
class PiMutex {
 public:
  PiMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~PiMutex() { pthread_mutex_destroy(&m); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock() { pthread_mutex_lock(&m); }
  bool try_lock() { return pthread_mutex_trylock(&m) == 0; }
  void unlock() { pthread_mutex_unlock(&m); }

 private:
  pthread_mutex_t m;
};

}  // namespace tarvi
