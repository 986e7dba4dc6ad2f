/*
 * Starts a Cpuiso plugin on state files in a fixture tree and checks what it makes of them: the
 * records, the owner of each CPU, the error, the log text and the files left behind. The first
 * tests feed a hand-written runtime.json to plugin.Init, another lets one plugin write the file
 * and a second one read it. The last test adds an intent.json and a fake task whose CPU mask shows
 * what was given back. Files that stand for an earlier run must be written before Init, because
 * that is when they are read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/cpuiso/cpuiso.h"
#include "store/storage.h"
#include "plugins/cpuiso/cpuiso_peer.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::plugins::cpuiso {
namespace {

using testsupport::FakeAffinity;
using testsupport::FixtureTree;
using Items = std::map<std::string, std::vector<uint32_t>>;

// Keys the records by UserID, so comparisons do not depend on the order the plugin lists them in.
// CPUList keeps its own order, which the restart test relies on.
Items itemsOf(Cpuiso& plugin) {
  Items out;
  for (const isoItem& item : plugin.GetCPUIsolationInfo()) out[item.UserID] = item.CPUList;
  return out;
}

TEST(RestoreTest, Table) {
  struct Row {
    const char* name;
    const char* file;  // nullptr: no state file
    bool wantErr;
    Items want;
    // The one owner of each CPU. It cannot be derived from want alone: when records a and b both
    // list CPU 5, both keep it in their lists, but the owner map names only b.
    std::map<uint32_t, std::string> wantCpus;
    const char* wantLog;
  };
  // Fields a row leaves out mean no error, no records, no owners and no log check. In the fraction
  // and negative row, 2.9 is cut to 2 and -1 wraps to 4294967295 in 32 bits; both stay in the
  // table, though the log says the second is not enforced. A record's key in the file does not
  // matter: the one filed under x comes back as c1, its UserID.
  const Row rows[] = {
      {.name = "no file", .file = nullptr, .wantLog = "nothing to be restore!"},
      {.name = "empty entry", .file = R"({"cpuiso":{}})", .wantLog = "nothing to be restore!"},
      {.name = "null entry", .file = R"({"cpuiso":null})", .wantErr = true,
       .wantLog = "internal error!"},
      {.name = "string entry", .file = R"({"cpuiso":"x"})", .wantErr = true,
       .wantLog = "internal error!"},
      {.name = "two records",
       .file = R"({"cpuiso":{"c1":{"UserID":"c1","CPUList":[2,3]},"c2":{"UserID":"c2","CPUList":[5]}}})",
       .want = {{"c1", {2, 3}}, {"c2", {5}}},
       .wantCpus = {{2, "c1"}, {3, "c1"}, {5, "c2"}},
       .wantLog = "after restored:"},
      {.name = "third member spoils all",
       .file = R"({"cpuiso":{"a":{"UserID":"a","CPUList":[1],"x":1},"b":{"UserID":"b","CPUList":[2]}}})",
       .wantErr = true, .wantLog = "parse restored failed!"},
      {.name = "one member", .file = R"({"cpuiso":{"a":{"UserID":"a"}}})", .wantErr = true,
       .wantLog = "parse restored failed!"},
      {.name = "numeric UserID", .file = R"({"cpuiso":{"a":{"UserID":7,"CPUList":[1]}}})",
       .wantErr = true, .wantLog = "parse restored failed!key:UserID, type value:number"},
      {.name = "string in list", .file = R"({"cpuiso":{"a":{"UserID":"a","CPUList":["1"]}}})",
       .wantErr = true, .wantLog = "parse restored failed!cpulist type:string"},
      {.name = "number beyond 64 bits",
       .file = R"({"cpuiso":{"a":{"UserID":"a","CPUList":[1e30]}}})", .wantErr = true,
       .wantLog = "parse restored failed!cpulist value:"},
      {.name = "fraction and negative",
       .file = R"({"cpuiso":{"a":{"UserID":"a","CPUList":[2.9,-1]}}})",
       .want = {{"a", {2, 4294967295u}}}, .wantCpus = {{2, "a"}, {4294967295u, "a"}},
       .wantLog = "cpu 4294967295 of container a is beyond cpu 1023 and is not enforced"},
      {.name = "filed under UserID", .file = R"({"cpuiso":{"x":{"UserID":"c1","CPUList":[1]}}})",
       .want = {{"c1", {1}}}, .wantCpus = {{1, "c1"}}},
      {.name = "null list", .file = R"({"cpuiso":{"a":{"UserID":"a","CPUList":null}}})",
       .want = {{"a", {}}}},
      {.name = "shared cpu",
       .file = R"({"cpuiso":{"a":{"UserID":"a","CPUList":[5]},"b":{"UserID":"b","CPUList":[5]}}})",
       .want = {{"a", {5}}, {"b", {5}}}, .wantCpus = {{5, "b"}},
       .wantLog = "cpu 5 has held by container a, and hold by b now"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must exist before plugin.Init, which logs the messages the row looks for.
    testsupport::LogCapture logs;
    FixtureTree tree;
    FakeAffinity fake;
    tree.Dir("run/tarvicd");
    if (row.file) tree.File("run/tarvicd/runtime.json", row.file);
    store::Storage storage(tree.GetRoots());
    // Succeeds even for the rows with a malformed cpuiso entry: storage does not judge the entry's
    // shape, so those errors surface in plugin.Init.
    ASSERT_FALSE(storage.Init());
    Cpuiso plugin({.roots = tree.GetRoots(), .ops = &fake, .storage = &storage});
    EXPECT_EQ(plugin.Init(), row.wantErr ? Cpuiso::kErrRestore : Error());
    // Each row that wants an error leaves want and wantCpus empty, so this also proves that a
    // restore is all or nothing. In the third member row, record b is valid and still must not
    // appear.
    EXPECT_EQ(itemsOf(plugin), row.want);
    EXPECT_EQ(plugin.GetIsolatedCpus(), row.wantCpus);
    if (row.wantLog) {
      EXPECT_NE(logs.Text().find(row.wantLog), std::string::npos) << logs.Text();
    }
    // A start without a state file must leave one behind that holds an empty entry.
    if (!row.file) {
      EXPECT_EQ(tree.Read("run/tarvicd/runtime.json"), R"({"cpuiso":{}})");
    }
  }
}

// Records the table cannot take in are copied aside before the next write drops them.
TEST(RestoreTest, UnrestorableRecordsAreKeptAside) {
  testsupport::LogCapture logs;
  FixtureTree tree;
  FakeAffinity fake;
  tree.Dir("run/tarvicd");
  tree.Dir("proc");
  // Only a is malformed, its list being a string. Record b is sound but is lost from the table
  // with it, so the copy has to hold the whole file.
  const std::string stored =
      R"({"cpuiso":{"a":{"UserID":"a","CPUList":"1"},"b":{"UserID":"b","CPUList":[2]}}})";
  tree.File("run/tarvicd/runtime.json", stored);
  store::Storage storage(tree.GetRoots());
  ASSERT_FALSE(storage.Init());
  Cpuiso plugin({.roots = tree.GetRoots(), .ops = &fake, .storage = &storage});
  EXPECT_EQ(plugin.Init(), Cpuiso::kErrRestore);
  EXPECT_EQ(tree.Read("run/tarvicd/runtime.json.bad"), stored);
  EXPECT_NE(logs.Text().find("level=error msg=\"stored isolation records could not be restored; "
                             "kept a copy in " +
                             tree.Path("run/tarvicd/runtime.json.bad") + "\""),
            std::string::npos)
      << logs.Text();
  // A failed restore leaves the plugin usable with an empty table, so this create succeeds and its
  // write replaces the old entry, b included.
  ASSERT_FALSE(plugin.CreateCPUIsolation(isoItem{"c", {3}}));
  EXPECT_EQ(tree.Read("run/tarvicd/runtime.json"),
            R"({"cpuiso":{"c":{"UserID":"c","CPUList":[3]}}})");
  // The later write must leave the copy alone, since by now it is the only place where a and b
  // survive.
  EXPECT_EQ(tree.Read("run/tarvicd/runtime.json.bad"), stored);
}

TEST(RestoreTest, RestartKeepsTheTable) {
  FixtureTree tree;
  FakeAffinity fake;
  tree.Dir("run/tarvicd");
  {
    // The inner scope ends the first plugin and its storage before the second pair is built, so
    // whatever the second plugin knows has come from disk.
    store::Storage storage(tree.GetRoots());
    Cpuiso plugin({.roots = tree.GetRoots(), .ops = &fake, .storage = &storage});
    ASSERT_FALSE(plugin.Init());
    tree.Dir("proc");
    ASSERT_FALSE(plugin.CreateCPUIsolation(isoItem{"c1", {3, 1}}));
    ASSERT_FALSE(plugin.CreateCPUIsolation(isoItem{"c2", {}}));
  }
  store::Storage storage(tree.GetRoots());
  ASSERT_FALSE(storage.Init());
  Cpuiso plugin({.roots = tree.GetRoots(), .ops = &fake, .storage = &storage});
  ASSERT_FALSE(plugin.Init());
  // The list comes back as {3, 1}, in the order it was given and not sorted. The empty list of c2
  // still makes a record, but one that owns no CPU.
  EXPECT_EQ(itemsOf(plugin), (Items{{"c1", {3, 1}}, {"c2", {}}}));
  EXPECT_EQ(plugin.GetIsolatedCpus(), (std::map<uint32_t, std::string>{{1, "c1"}, {3, "c1"}}));
}

// A create or destroy cut short by a kill left its intent: the next start gives back the CPUs no
// restored record holds, and only then forgets the intent.
TEST(RestoreTest, StartFinishesInterruptedCreatesAndDestroys) {
  const std::string c1 = R"({"cpuiso":{"c1":{"UserID":"c1","CPUList":[2,3]}}})";
  const std::string none = R"({"cpuiso":{}})";
  struct Row {
    const char* name;
    std::string state;
    std::string intent;
    std::vector<uint32_t> want;  // the mask of a task that had lost CPUs 2 and 3
    std::string wantLog;
    bool wantKept = false;  // the intent file stays as it was
    bool noProc = false;
    bool wantRestoreErr = false;
  };
  // One rule covers creates and destroys alike: the CPUs of the intent, less those a restored
  // record holds, are given back. With intent [2,3] and c2 holding 3, only 2 is returned, and the
  // task goes from {0, 1} to {0, 1, 2}. When the restore fails there are no records to hold
  // anything, so both return.
  const Row rows[] = {
      {.name = "create walked, not stored",
       .state = none,
       .intent = R"([{"Op":"create","UserID":"c1","CPUList":[2,3]}])",
       .want = {0, 1, 2, 3},
       .wantLog = "level=info msg=\"finished the interrupted create of container c1: gave back "
                  "cpus [2 3], kept cpus [] that a record holds\""},
      {.name = "create stored",
       .state = c1,
       .intent = R"([{"Op":"create","UserID":"c1","CPUList":[2,3]}])",
       .want = {0, 1},
       .wantLog = "gave back cpus [], kept cpus [2 3] that a record holds"},
      {.name = "destroy whose record was stored away mid give-back",
       .state = none,
       .intent = R"([{"Op":"destroy","UserID":"c1","CPUList":[2,3]}])",
       .want = {0, 1, 2, 3},
       .wantLog = "finished the interrupted destroy of container c1: gave back cpus [2 3]"},
      {.name = "destroy not yet stored: the record keeps its CPUs",
       .state = c1,
       .intent = R"([{"Op":"destroy","UserID":"c1","CPUList":[2,3]}])",
       .want = {0, 1},
       .wantLog = "gave back cpus [], kept cpus [2 3]"},
      {.name = "a CPU another record holds",
       .state = R"({"cpuiso":{"c2":{"UserID":"c2","CPUList":[3]}}})",
       .intent = R"([{"Op":"create","UserID":"c1","CPUList":[2,3]}])",
       .want = {0, 1, 2},
       .wantLog = "gave back cpus [2], kept cpus [3]"},
      {.name = "two left",
       .state = none,
       .intent = R"([{"Op":"create","UserID":"a","CPUList":[2]},)"
                 R"({"Op":"destroy","UserID":"b","CPUList":[3]}])",
       .want = {0, 1, 2, 3},
       .wantLog = "finished the interrupted destroy of container b: gave back cpus [3]"},
      {.name = "failed restore: its records hold nothing",
       .state = R"({"cpuiso":"x"})",
       .intent = R"([{"Op":"destroy","UserID":"c1","CPUList":[2,3]}])",
       .want = {0, 1, 2, 3},
       .wantLog = "gave back cpus [2 3]",
       .wantRestoreErr = true},
      {.name = "torn intent file",
       .state = none,
       .intent = R"([{"Op":"cre)",
       .want = {0, 1},
       .wantLog = "level=error msg=\"cannot finish the creates and destroys cut short: <tree>/"
                  "run/tarvicd/intent.json: invalid intent file: not JSON\"",
       .wantKept = true},
      {.name = "give-back fails: kept for the next start",
       .state = none,
       .intent = R"([{"Op":"create","UserID":"c1","CPUList":[2,3]}])",
       .want = {0, 1},
       .wantLog = "level=warning msg=\"cannot give back cpus [2 3] of the interrupted create of "
                  "container c1: cannot open /proc\"",
       .wantKept = true,
       .noProc = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture logs;
    FixtureTree tree;
    FakeAffinity fake;
    tree.File("run/tarvicd/runtime.json", row.state);
    tree.File("run/tarvicd/intent.json", row.intent);
    // Without a proc directory the give-back cannot find any task. Task 101 is then known to the
    // fake alone, so its mask can still be read and must be unchanged.
    if (row.noProc) {
      fake.Add(101, {0, 1});
    } else {
      AddProcess(tree, fake, 100, {100, 101}, {0, 1});
    }
    store::Storage storage(tree.GetRoots());
    ASSERT_FALSE(storage.Init());
    Cpuiso plugin({.roots = tree.GetRoots(), .ops = &fake, .storage = &storage});
    // Only an unusable runtime.json makes Init fail. A torn intent file or a failed give-back is
    // logged, and the plugin starts all the same.
    EXPECT_EQ(plugin.Init(), row.wantRestoreErr ? Cpuiso::kErrRestore : Error());
    // 101 is the second thread of process 100, so the give-back has to reach threads and not just
    // main threads.
    EXPECT_EQ(fake.Cpus(101), row.want);
    std::string wantLog = row.wantLog;
    // The rows are built before the tree exists, so its path is filled in here. One replacement is
    // enough because no row names the tree twice.
    if (size_t p = wantLog.find("<tree>"); p != std::string::npos) {
      wantLog.replace(p, 6, tree.Path());
    }
    EXPECT_NE(logs.Text().find(wantLog), std::string::npos) << logs.Text();
    if (row.wantKept) {
      // The intent must survive unchanged, or the next start could not retry the give-back.
      EXPECT_EQ(tree.Read("run/tarvicd/intent.json"), row.intent);
    } else {
      EXPECT_FALSE(std::filesystem::exists(tree.Path("run/tarvicd/intent.json")));
    }
  }
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
