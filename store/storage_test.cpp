/*
 * Runs the store against a real runtime.json inside a fixture tree, checking returned errors, log
 * text and the exact bytes left on disk. Most cases follow the daemon's start order: prepare the
 * file, construct a Storage, call Init to fill the table, then Register or SyncStorage, which
 * rewrites the whole file. Because the table is mirrored as a whole, expected texts also list
 * names the test never registered. The last two cases put the same write path under concurrent
 * threads and under SIGKILL.
 */
#include "store/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::store {
namespace {

using nlohmann::json;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so it is pinned here and put back in TearDown. 022
    // takes no bits from 0640, which keeps the mode checks independent of the shell that starts
    // the tests.
    savedUmask = ::umask(022);
    tree.Dir("run/tarvicd");
  }
  void TearDown() override { ::umask(savedUmask); }

  std::string file() { return tree.Read("run/tarvicd/runtime.json"); }
  // Only the permission bits are returned, without the file type. If stat fails, the expectation
  // is recorded and the zeroed struct yields mode 0.
  mode_t fileMode(const std::string& rel = "run/tarvicd/runtime.json") {
    struct stat st {};
    EXPECT_EQ(::stat(tree.Path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  bool exists(const std::string& rel) { return ::access(tree.Path(rel).c_str(), F_OK) == 0; }

  testsupport::FixtureTree tree;
  mode_t savedUmask = 0;
};

TEST_F(StorageTest, FirstStartCreatesTheFileOnRegister) {
  testsupport::LogCapture logs;
  Storage s(tree.GetRoots());
  EXPECT_FALSE(s.Init());
  EXPECT_NE(logs.Text().find(s.path + " is empty, end load"), std::string::npos);
  EXPECT_FALSE(exists("run/tarvicd/runtime.json"));
  EXPECT_FALSE(s.Register("cpuiso"));
  EXPECT_EQ(file(), "{\"cpuiso\":{}}");
  EXPECT_EQ(fileMode(), 0640);
  EXPECT_EQ(s.GetStorage("cpuiso"), json::object());
  // Null marks an unknown name, while a registered name without data gives an empty object, so
  // callers can tell the two apart.
  EXPECT_TRUE(s.GetStorage("nodeinfo").is_null());
}

// What Init makes of each kind of file content, and what the first registration leaves behind.
TEST_F(StorageTest, LoadsOrSetsAsideEachKindOfContent) {
  struct Row {
    const char* name;
    std::string content;
    bool wantLoadErr;
    std::string wantFile;  // after Register("cpuiso")
    bool wantAside;        // the unreadable content kept in runtime.json.bad
  };
  // Fields a row leaves out are false, meaning a clean load and no copy set aside. In the numbers
  // row, 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as
  // 9007199254740992. 12345678901234567890 is written with the shortest digits that identify its
  // double, padded with zeros.
  const Row rows[] = {
      {.name = "zero bytes",
       .content = "",
       .wantLoadErr = true,
       .wantFile = "{\"cpuiso\":{}}",
       .wantAside = true},
      {.name = "top-level array",
       .content = "[1,2]",
       .wantLoadErr = true,
       .wantFile = "{\"cpuiso\":{}}",
       .wantAside = true},
      {.name = "top-level text",
       .content = "\"x\"",
       .wantLoadErr = true,
       .wantFile = "{\"cpuiso\":{}}",
       .wantAside = true},
      {.name = "top-level number",
       .content = "3",
       .wantLoadErr = true,
       .wantFile = "{\"cpuiso\":{}}",
       .wantAside = true},
      {.name = "bad syntax",
       .content = "{\"cpuiso\":",
       .wantLoadErr = true,
       .wantFile = "{\"cpuiso\":{}}",
       .wantAside = true},
      {.name = "null holds no table", .content = "null", .wantFile = "{\"cpuiso\":{}}"},
      {.name = "known name is not rewritten",
       .content = "{ \"cpuiso\" : {\"a\": [3, 5]} }",
       .wantFile = "{ \"cpuiso\" : {\"a\": [3, 5]} }"},
      {.name = "other members kept in byte order",
       .content = "{\"zeta\":1.5,\"other\":{\"b\":2,\"a\":\"<x>\"}}",
       .wantFile = "{\"cpuiso\":{},\"other\":{\"a\":\"\\u003cx\\u003e\",\"b\":2},\"zeta\":1.5}"},
      {.name = "numbers are double-precision values",
       .content = "{\"n\":[9007199254740993,12345678901234567890,-3,2.50,1e-7,1E21]}",
       .wantFile = "{\"cpuiso\":{},\"n\":[9007199254740992,12345678901234567000,-3,2.5,1e-7,"
                   "1e+21]}"},
      {.name = "a byte that is not UTF-8 in a string reads as U+FFFD",
       .content = "{\"other\":\"caf\xe9\"}",
       .wantFile = "{\"cpuiso\":{},\"other\":\"caf\xef\xbf\xbd\"}"},
      {.name = "a name twice takes its last value",
       .content = "{\"x\":1,\"x\":2}",
       .wantFile = "{\"cpuiso\":{},\"x\":2}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(tree.Path("run/tarvicd/runtime.json.bad").c_str());
    tree.File("run/tarvicd/runtime.json", row.content);
    testsupport::LogCapture logs;
    Storage s(tree.GetRoots());
    Error err = s.Init();
    if (row.wantLoadErr) {
      EXPECT_EQ(err, Storage::kErrLoad);
      EXPECT_NE(logs.Text().find("unmarshal runtime.json failed!path:" + s.path + ", err:"),
                std::string::npos);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // Registration has to succeed even after a failed load. It is also the first write, and so the
    // moment when undecodable content is moved to the .bad name; for a name already loaded nothing
    // is written and the original spacing survives.
    EXPECT_FALSE(s.Register("cpuiso"));
    EXPECT_EQ(file(), row.wantFile);
    EXPECT_EQ(exists("run/tarvicd/runtime.json.bad"), row.wantAside);
    if (row.wantAside) {
      EXPECT_EQ(tree.Read("run/tarvicd/runtime.json.bad"), row.content);
    }
  }
}

TEST_F(StorageTest, RestoresTheStoredValueAndKeepsOtherNamesOnEveryWrite) {
  tree.File("run/tarvicd/runtime.json", "{\"other\":[1,{\"k\":null}],\"cpuiso\":{\"c1\":[3,5]}}");
  Storage s(tree.GetRoots());
  ASSERT_FALSE(s.Init());
  // The name came in with the load, so registering it must not reset its value to an empty object;
  // the c1 lookup below depends on that.
  ASSERT_FALSE(s.Register("cpuiso"));
  json got = s.GetStorage("cpuiso");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["c1"][1].get<double>(), 5.0);

  // The nested braces build an object with one member, c2, holding an array. The new value
  // replaces the old one outright, so c1 disappears, and 7.0 and 8.0 are written without a
  // fraction.
  EXPECT_FALSE(s.SyncStorage("cpuiso", json{{"c2", {7.0, 8.0}}}));
  EXPECT_EQ(file(), "{\"cpuiso\":{\"c2\":[7,8]},\"other\":[1,{\"k\":null}]}");
}

TEST_F(StorageTest, SyncOfAnUnregisteredNameLeavesTheFileAlone) {
  tree.File("run/tarvicd/runtime.json", "{\"cpuiso\":{}}");
  testsupport::LogCapture logs;
  Storage s(tree.GetRoots());
  ASSERT_FALSE(s.Init());
  EXPECT_EQ(s.SyncStorage("nodeinfo", json::object()), Storage::kErrNotRegister);
  EXPECT_NE(logs.Text().find("nodeinfo have not registered!"), std::string::npos);
  EXPECT_EQ(file(), "{\"cpuiso\":{}}");
}

TEST_F(StorageTest, DirectoryAtTheFilePathFailsLoadAndWrite) {
  // A directory in the file's place makes reading and replacing fail even for root, whom
  // permission bits would not stop.
  tree.Dir("run/tarvicd/runtime.json");
  testsupport::LogCapture logs;
  Storage s(tree.GetRoots());
  EXPECT_EQ(s.Init(), Storage::kErrLoad);
  EXPECT_NE(logs.Text().find("read runtime.json failed!path:" + s.path + ", err:"),
            std::string::npos);
  EXPECT_EQ(s.Register("cpuiso"), Storage::kErrWrite);
  EXPECT_NE(logs.Text().find("syncToFile failed!"), std::string::npos);
  // The name stays registered although the write failed.
  EXPECT_EQ(s.SyncStorage("cpuiso", json::object()), Storage::kErrWrite);
  // Content that could not be read is not treated as undecodable, so nothing is set aside.
  EXPECT_FALSE(exists("run/tarvicd/runtime.json.bad"));
}

TEST_F(StorageTest, RewriteKeepsModeAndOwnerOfAnExistingFile) {
  tree.File("run/tarvicd/runtime.json", "{\"other\":1}");
  // 0604 differs from the 0640 a new file gets, so a rewrite that fell back to the default mode
  // would show up.
  ASSERT_EQ(::chmod(tree.Path("run/tarvicd/runtime.json").c_str(), 0604), 0);
  // Giving a file to another user needs privilege, so ownership is checked only when running as
  // root.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(tree.Path("run/tarvicd/runtime.json").c_str(), 1234, 4321), 0);
  }
  Storage s(tree.GetRoots());
  ASSERT_FALSE(s.Init());
  ASSERT_FALSE(s.Register("cpuiso"));
  EXPECT_EQ(file(), "{\"cpuiso\":{},\"other\":1}");
  EXPECT_EQ(fileMode(), 0604);
  struct stat st {};
  ASSERT_EQ(::stat(tree.Path("run/tarvicd/runtime.json").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST_F(StorageTest, ConcurrentSyncsLeaveEveryNamesLatestValue) {
  Storage s(tree.GetRoots());
  ASSERT_FALSE(s.Register("a"));
  ASSERT_FALSE(s.Register("b"));
  auto writer = [&s](const std::string& name) {
    // Each sync writes both names. A write made from a stale view of the table could bring back
    // the other thread's older value, and the final file would then not show 49 for both.
    for (int i = 0; i < 50; i++) EXPECT_FALSE(s.SyncStorage(name, json{{"n", i}}));
  };
  std::thread ta(writer, "a"), tb(writer, "b");
  ta.join();
  tb.join();
  EXPECT_EQ(file(), "{\"a\":{\"n\":49},\"b\":{\"n\":49}}");
}

// A daemon killed at any moment of a write leaves a complete, readable state file.
TEST_F(StorageTest, FileSurvivesAKillAtAnyMoment) {
  // The fixed seed repeats the same pauses, up to 20 ms each, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause(0, 20000);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Storage s(tree.GetRoots());
      (void)s.Init();
      (void)s.Register("cpuiso");
      json big = json::object();
      // The loop has no exit, so the child ends by the parent's signal and never runs the
      // fixture's cleanup on the shared tree. The modulo caps the value at 200 members: i = 203
      // overwrites c3 with [203,204,205].
      for (int i = 0;; i++) {
        big["c" + std::to_string(i % 200)] = json::array({i, i + 1, i + 2});
        (void)s.SyncStorage("cpuiso", big);
      }
    }
    usleep(static_cast<useconds_t>(pause(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting ensures the child is gone before its file is read. The tree is kept between rounds,
    // so a later child loads what the previous kill left.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!exists("run/tarvicd/runtime.json")) continue;  // killed before the first write
    // With exceptions turned off, a syntax error gives a discarded value, which the next check
    // reports together with the file's text.
    json doc = json::parse(file(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "torn file: " << file();
    ASSERT_TRUE(doc.is_object());
    EXPECT_TRUE(doc.contains("cpuiso"));
  }
}

}  // namespace
}  // namespace tarvi::store
