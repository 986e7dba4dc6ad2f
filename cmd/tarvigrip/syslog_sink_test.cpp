/*
 * Runs the sink against real Unix sockets bound inside a fixture tree, with the test acting as the
 * syslog service. The kernel queues what Write sends, so one thread can write first and receive
 * afterwards. The cases cover the record format over datagrams, the fallback to a stream socket,
 * and recovery or an error report after the service's socket goes away.
 */
#include "cmd/tarvigrip/syslog_sink.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::log {
namespace {

using testsupport::FixtureTree;

int listenUnix(int type, const std::string& path) {
  sockaddr_un addr{.sun_family = AF_UNIX};
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = socket(AF_UNIX, type, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // With a listening queue a client's connect completes before accept is called, which lets Dial
  // and accept run one after the other on one thread.
  if (type == SOCK_STREAM) listen(fd, 1);
  return fd;
}

std::string receive(int fd) {
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string readAll(int fd) {
  char buf[4096];
  // Reads from offset 0 whatever the file position is; the sink's own writes through the same
  // descriptor have moved that to the end.
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// "Jan _2 15:04:05": month abbreviation, day padded with a blank, time of day.
bool isStamp(const std::string& s) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // In the shape, # is a digit, _ a blank or a digit, and other characters stand for themselves.
  // The first three places are checked against the month table, so the loop starts at 3.
  const std::string shape = "___ _# ##:##:##";
  if (s.size() != shape.size()) return false;
  bool month = false;
  for (const char* m : months) month = month || s.compare(0, 3, m) == 0;
  for (size_t i = 3; i < shape.size(); i++) {
    bool ok = shape[i] == '#'   ? isdigit(static_cast<unsigned char>(s[i]))
              : shape[i] == '_' ? (s[i] == ' ' || isdigit(static_cast<unsigned char>(s[i])))
                                : s[i] == shape[i];
    if (!ok) return false;
  }
  return month;
}

TEST(SyslogSinkTest, DatagramRecordsCarryPriorityStampTagAndPid) {
  FixtureTree tree;
  int server = listenUnix(SOCK_DGRAM, tree.Path("log"));
  ASSERT_GE(server, 0);
  // The missing path comes first to show that Dial moves on to the next one.
  auto sink = SyslogSink::Dial("tarvigrip", {tree.Path("missing"), tree.Path("log")});
  ASSERT_TRUE(sink.Ok()) << sink.Err().Message();
  // Each number is facility 8 combined with the severity: Fatal 8 | 2 = 10, Debug 8 | 7 = 15.
  const std::pair<Level, int> rows[] = {{Level::Fatal, 10},
                                        {Level::Error, 11},
                                        {Level::Warning, 12},
                                        {Level::Info, 14},
                                        {Level::Debug, 15}};
  for (const auto& [level, pri] : rows) {
    SCOPED_TRACE(LevelName(level));
    sink.Value()->Write(level, "time=x level=y msg=z ID=4f3c2a1b");
    std::string got = receive(server);
    std::string head = "<" + std::to_string(pri) + ">";
    std::string tail =
        " tarvigrip[" + std::to_string(getpid()) + "]: time=x level=y msg=z ID=4f3c2a1b\n";
    // 15 is the length of the stamp. An assertion, because the substr calls below cut at these
    // offsets and would throw on a text that is too short.
    ASSERT_EQ(got.size(), head.size() + 15 + tail.size()) << got;
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_TRUE(isStamp(got.substr(head.size(), 15))) << got;
    EXPECT_EQ(got.substr(head.size() + 15), tail);
  }
  close(server);
}

TEST(SyslogSinkTest, FallsBackToAStreamSocket) {
  FixtureTree tree;
  int server = listenUnix(SOCK_STREAM, tree.Path("log"));
  ASSERT_GE(server, 0);
  // A datagram connect to a stream socket is refused, so the connection comes from the second
  // round over the paths.
  auto sink = SyslogSink::Dial("t", {tree.Path("log")});
  ASSERT_TRUE(sink.Ok());
  int conn = accept(server, nullptr, nullptr);
  sink.Value()->Write(Level::Info, "line");
  EXPECT_NE(receive(conn).find("t[" + std::to_string(getpid()) + "]: line\n"), std::string::npos);
  close(conn);
  close(server);

  EXPECT_EQ(SyslogSink::Dial("t", {tree.Path("none")}).Err().Message(),
            "Unix syslog delivery error");
}

TEST(SyslogSinkTest, ReconnectsOnceThenReportsOnTheErrorOutput) {
  FixtureTree tree;
  std::string path = tree.Path("log");
  int server = listenUnix(SOCK_DGRAM, path);
  // An in-memory file takes the place of standard error so that the report can be read back.
  int errFd = memfd_create("err", 0);
  auto sink = SyslogSink::Dial("t", {path}, errFd);
  ASSERT_TRUE(sink.Ok());

  // A restarted syslog service: the old connection fails, the new one takes the record.
  close(server);
  // Closing a Unix socket leaves its file behind, and binding to an existing path fails, so it
  // must be removed before the new server starts.
  unlink(path.c_str());
  server = listenUnix(SOCK_DGRAM, path);
  sink.Value()->Write(Level::Info, "after restart");
  EXPECT_NE(receive(server).find("after restart"), std::string::npos);

  close(server);
  unlink(path.c_str());
  // Now the held connection is dead and no file is left to reconnect to, so the error reported is
  // the one from connect.
  sink.Value()->Write(Level::Info, "lost");
  EXPECT_EQ(readAll(errFd), "Failed to fire hook: Unix syslog delivery error\n");
  close(errFd);
}

}  // namespace
}  // namespace tarvi::log
