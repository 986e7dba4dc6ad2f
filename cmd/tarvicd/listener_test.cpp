/*
 * Checks the listener functions against real sockets, files and descriptors, with error texts
 * compared in full. Work that would spoil the test process, such as giving up root or overwriting
 * low descriptors, goes through a forking helper: the child reduces its outcome to a string, sends
 * it over a pipe, and the parent does the asserting. The umask belongs to the whole process, so
 * the tests that change it read the value left behind and restore the old one in a single call.
 */
#include "cmd/tarvicd/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "testsupport/fixture_tree.h"

namespace tarvi::tarvicd {
namespace {

// Runs `fn` in a forked child (for changes to the process that must not leak into the tests:
// descriptors 3.., the user ID) and returns what it produced.
std::string inChild(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    int report = fcntl(p[1], F_DUPFD, 100);  // out of the way of descriptors 3..
    ::close(p[1]);
    std::string out = fn();
    (void)!::write(report, out.data(), out.size());
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // would otherwise act a second time.
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  // Reading ends when no write end is left open, so the parent has to close its own p[1] first or
  // this would wait forever. Reading before waitpid also keeps a child with much output from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// SO_ACCEPTCONN is set by listen, so a socket that is merely bound counts as false.
bool isListening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

// Uses the process's own IDs, which it may take without being root; -1 stands for failure.
int listeningUnix(const std::string& path) {
  auto l = ListenUnix(path, geteuid(), getegid());
  return l.Ok() ? l.Value().fd : -1;
}

TEST(ListenUnixTest, MakesARootOwnedSocketWithMode0660AndRestoresTheUmask) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the socket to user 0";
  testsupport::FixtureTree tree;
  std::string path = tree.Path("d.sock");
  // A plain file at the path has to be unlinked first, or bind would fail with the address in use.
  tree.File("d.sock", "stale");
  mode_t before = ::umask(022);
  auto l = ListenUnix(path, 0, 4321);
  // Reads what ListenUnix left and restores the old umask before an assertion can end the test.
  mode_t after = ::umask(before);
  ASSERT_TRUE(l.Ok()) << l.Err().Message();
  EXPECT_EQ(after, 022);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // bind makes the file with 0777 less the umask: 0777 & ~0117 is 0660. The 022 set above would
  // have given 0755.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_TRUE(isListening(l.Value().fd));
  EXPECT_EQ(l.Value().unlinkPath, path);
  ::close(l.Value().fd);
}

TEST(ListenUnixTest, FailuresNameTheSocketAndTheCause) {
  testsupport::FixtureTree tree;
  tree.Dir("dir.sock");
  struct Row {
    const char* name;
    std::string path, want;
  };
  // unlink refuses the directory before a socket is made, so that cause has no "listen unix" part.
  // For the missing directory unlink's ENOENT is let pass, and once the IDs are taken bind reports
  // the failure.
  const Row rows[] = {
      {.name = "directory at the path",
       .path = tree.Path("dir.sock"),
       .want = "can't create unix socket " + tree.Path("dir.sock") + ": is a directory"},
      {.name = "missing directory",
       .path = tree.Path("none/x.sock"),
       .want = "can't create unix socket " + tree.Path("none/x.sock") + ": listen unix " +
               tree.Path("none/x.sock") + ": bind: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mode_t before = ::umask(027);
    auto l = ListenUnix(row.path, 0, 0);
    EXPECT_EQ(::umask(before), 027) << "umask not restored";
    ASSERT_FALSE(l.Ok());
    EXPECT_EQ(l.Err().Message(), row.want);
  }
}

TEST(ListenUnixTest, NonRootCannotGiveTheSocketToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  testsupport::FixtureTree tree;
  // Lets user 65534 work in the directory, so that the refusal comes from the owner asked for and
  // not from the directory's permissions.
  ASSERT_EQ(::chmod(tree.Path().c_str(), 0777), 0);
  std::string path = tree.Path("x.sock");
  std::string got = inChild([&] {
    // The group goes first: after setuid the process no longer has the right to change it. Neither
    // step can be undone, hence the child.
    if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid failed");
    auto l = ListenUnix(path, 0, getgid());
    return l.Ok() ? std::string("ok") : l.Err().Message();
  });
  EXPECT_EQ(got,
            "can't create unix socket " + path + ": chown " + path + ": operation not permitted");
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket file left behind";
}

TEST(ListenTCPTest, ListensOrExplains) {
  // Port 0 lets the kernel pick a free one. The hosts cover a numeric address, the empty host that
  // means every address, and a name to be resolved.
  for (const char* addr : {"127.0.0.1:0", ":0", "localhost:0"}) {
    SCOPED_TRACE(addr);
    auto l = ListenTCP(addr);
    ASSERT_TRUE(l.Ok()) << l.Err().Message();
    EXPECT_TRUE(isListening(l.Value().fd));
    EXPECT_TRUE(l.Value().unlinkPath.empty());
    ::close(l.Value().fd);
  }

  auto bad = ListenTCP("127.0.0.1");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(NewListenersTest, RefusesUnknownProtocols) {
  auto l = NewListeners("udp", "0.0.0.0:7000");
  ASSERT_FALSE(l.Ok());
  EXPECT_EQ(l.Err().Message(), "invalid protocol format: \"udp\"");
}

// Socket activation in a child whose descriptors 3 and 4 are listening sockets and 5 a pipe.
TEST(ListenFDTest, SelectsHandedOverSockets) {
  testsupport::FixtureTree tree;
  struct Row {
    const char* name;
    std::string addr;
    int count;  // LISTEN_FDS
    bool otherPid;
    std::string want;  // "fds=<list> closed3=<0|1>" or the error text
  };
  // Numbers count from descriptor 3: with three handed over, "4" is offset 1, "5" is offset 2 (the
  // pipe, which cannot listen) and "6" is offset 3, past the end.
  const Row rows[] = {
      {.name = "all", .addr = "", .count = 3, .want = "fds=3,4,-1 closed3=0"},
      {.name = "star", .addr = "*", .count = 2, .want = "fds=3,4 closed3=0"},
      {.name = "one by number closes the others",
       .addr = "4",
       .count = 3,
       .want = "fds=4 closed3=1"},
      {.name = "not a listening socket",
       .addr = "5",
       .count = 3,
       .want = "failed to listen on systemd activated file: fd 5"},
      {.name = "beyond the handed-over ones",
       .addr = "6",
       .count = 3,
       .want = "too few socket activated files passed in by systemd"},
      {.name = "below 3",
       .addr = "2",
       .count = 3,
       .want = "invalid systemd fd address: 2 is below 3"},
      {.name = "not a number",
       .addr = "x",
       .count = 3,
       .want = "failed to parse systemd fd address: should be a number: x"},
      {.name = "no count",
       .addr = "",
       .count = 0,
       .want = "no sockets found via socket activation: make sure the service was started by "
               "systemd"},
      {.name = "meant for another process",
       .addr = "",
       .count = 2,
       .otherPid = true,
       .want = "no sockets found via socket activation: make sure the service was started by "
               "systemd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = inChild([&] {
      int a = listeningUnix(tree.Path("a.sock"));
      int b = listeningUnix(tree.Path("b.sock"));
      int p[2];
      if (a < 0 || b < 0 || pipe(p) != 0) return std::string("setup failed");
      // With 0 to 2 open, descriptors are given out lowest first, so a is at least 3, b at least 4
      // and p[0] at least 5. Copying in this order therefore overwrites no source that is still
      // needed.
      dup2(a, 3), dup2(b, 4), dup2(p[0], 5);
      // getpid runs in the child, whose PID is the one ListenFD compares with.
      setenv("LISTEN_PID", std::to_string(row.otherPid ? 1 : getpid()).c_str(), 1);
      setenv("LISTEN_FDS", std::to_string(row.count).c_str(), 1);
      setenv("LISTEN_FDNAMES", "a:b:c", 1);
      auto ls = ListenFD(row.addr);
      // Looked at before the result, because the variables must be gone on failure too, for
      // instance when they name another process.
      if (getenv("LISTEN_PID") || getenv("LISTEN_FDS") || getenv("LISTEN_FDNAMES")) {
        return std::string("environment not cleared");
      }
      if (!ls.Ok()) return ls.Err().Message();
      std::string out = "fds=";
      for (size_t i = 0; i < ls.Value().size(); i++) {
        out += (i ? "," : "") + std::to_string(ls.Value()[i].fd);
      }
      // F_GETFD fails on a closed descriptor, so it tells open from closed as well as giving the
      // flag.
      if (fcntl(3, F_GETFD) >= 0 && !(fcntl(3, F_GETFD) & FD_CLOEXEC)) return out + " no cloexec";
      return out + " closed3=" + (fcntl(3, F_GETFD) < 0 ? "1" : "0");
    });
    EXPECT_EQ(got, row.want);
  }
}

// The same kind of pipe is tolerated as an empty place beside two sockets in the "all" row; alone,
// it leaves nothing to serve on.
TEST(ListenFDTest, OneHandedOverDescriptorThatCannotServeIsRefused) {
  std::string got = inChild([] {
    int p[2];
    if (pipe(p) != 0) return std::string("setup failed");
    dup2(p[0], 3);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "1", 1);
    auto ls = ListenFD("");
    return ls.Ok() ? std::string("accepted") : ls.Err().Message();
  });
  EXPECT_EQ(got, "failed to listen on systemd activated file: fd 3");
}

}  // namespace
}  // namespace tarvi::tarvicd
