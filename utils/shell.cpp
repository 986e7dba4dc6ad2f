/*
 * Runs a command text through /bin/sh and collects what it printed and how it ended. Run creates
 * the pipes, spawns the shell, gives up its own copies of the write ends, drains both pipes and
 * only then reaps the child; that order is what keeps either side from waiting on the other
 * forever. The wait status is then turned into text by WaitStatusText, and an empty text means
 * success.
 */
#include "utils/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "utils/sys_error.h"

extern char** environ;

namespace tarvi {
namespace {

// Signal names as users of the command-line tools know them from "kill -l" style reports.
const char* signalName(int sig) {
  // The signal number is the index, so the order of the entries must not change: 9 gives "killed"
  // and 15 "terminated". Slot 0 is a filler, as no signal has that number.
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof names / sizeof names[0])) return names[sig];
  return nullptr;
}

// Closes at scope exit whatever descriptors the array holds by then. It points at the caller's
// array instead of copying it, so the array must be declared first, and an entry set to -1 counts
// as already closed.
class fdCloser {
 public:
  explicit fdCloser(int* fds, int n) : fds_(fds), n_(n) {}
  ~fdCloser() {
    for (int i = 0; i < n_; i++) {
      if (fds_[i] >= 0) close(fds_[i]);
    }
  }

 private:
  int* fds_;
  int n_;
};

// Reads both pipes to their end; stdout is kept, stderr only drained so the shell never blocks.
void drain(int outFd, int errFd, std::string& out) {
  pollfd pfds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int live = 2;
  char buf[8192];
  while (live > 0) {
    int n = poll(pfds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; i++) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      // Any event leads to a read, a hang-up included: read hands out the bytes still buffered
      // before it returns 0 for the end.
      ssize_t r = read(pfds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        // poll ignores entries with a negative descriptor, so the finished pipe drops out while
        // the other is still served.
        pfds[i].fd = -1;
        live--;
        continue;
      }
      if (i == 0) out.append(buf, static_cast<size_t>(r));
    }
  }
}

}  // namespace

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string s = "signal: " + (name ? std::string(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  // Reached for a status that is neither an exit nor a death by signal, such as that of a stopped
  // child.
  return "exit status -1";
}

ShellOutput RealShell::Run(const std::string& command) {
  ShellOutput res;
  // [0,1] stdout pipe, [2,3] stderr pipe, [4] the null device. Close-on-exec everywhere so a
  // shell started by a concurrent call never holds our write ends open.
  int fds[5] = {-1, -1, -1, -1, -1};
  fdCloser closer(fds, 5);
  if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(fds + 2, O_CLOEXEC) != 0) {
    res.err = Error("pipe: " + ErrnoText(errno));
    return res;
  }
  fds[4] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fds[4] < 0) {
    res.err = Error("open /dev/null: " + ErrnoText(errno));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[4], 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[3], 2);
  // The shell starts with default signal handling and nothing blocked, whatever the daemon's
  // threads have blocked for their own signal handling.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc and not errno is reported.
  if (rc != 0) {
    res.err = Error("fork/exec /bin/sh: " + ErrnoText(rc));
    return res;
  }
  // As long as this process holds a write end, drain never sees the end of the pipe. Setting the
  // entries to -1 keeps the closer from closing numbers that another thread may have been given
  // since.
  close(fds[1]);
  close(fds[3]);
  fds[1] = fds[3] = -1;

  // Must come before waitpid: a shell blocked on a full pipe would never exit.
  drain(fds[0], fds[2], res.out);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.err = Error("wait: " + ErrnoText(errno));
      return res;
    }
  }
  if (std::string text = WaitStatusText(status); !text.empty()) res.err = Error(text);
  return res;
}

}  // namespace tarvi
