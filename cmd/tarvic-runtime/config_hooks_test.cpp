/*
 * Covers the config.json edit from the pure text functions up to real files. AddHooks is compared
 * with exact output text, NamesIsolationEnv and AsksForIsolation with a yes, a no or an error
 * message, and RewriteConfig with what it leaves on disk, since it asks AsksForIsolation first and
 * edits only on a yes. In the tables a row with wantErr set checks the message and stops there;
 * the other rows must succeed. The file cases share one FixtureTree, a subdirectory for each case,
 * and the closing loop names those subdirectories again.
 */
#include "cmd/tarvic-runtime/config_hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testsupport/fixture_tree.h"

namespace tarvi::tarvic_runtime {
namespace {

const std::string kHook = "/usr/bin/tarvigrip";
// The text before the stage name in one hook entry; kEnv is the text after it. The path stands
// twice because "args" is the whole argument vector, program name first. Results are compared as
// strings, so the member order path, args, env and the absence of spaces are part of what is
// checked.
const std::string kEntry = R"({"path":"/usr/bin/tarvigrip","args":["/usr/bin/tarvigrip","--state",")";
// The PATH here has to equal kHookPath byte for byte, so a change to that constant needs the same
// change in this string.
const std::string kEnv = R"("],"env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]})";

// Joins the halves around the stage: entry("prestart") holds
// "args":["/usr/bin/tarvigrip","--state","prestart"].
std::string entry(const char* stage) { return kEntry + stage + kEnv; }

TEST(AddHooksTest, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;  // "" when an error is expected
    std::string wantErr;
  };
  const Row rows[] = {
      {.name = "no hooks", .in = R"({"ociVersion":"1.0.2","process":{"env":["A=1"]}})",
       .want = R"({"ociVersion":"1.0.2","process":{"env":["A=1"]},"hooks":{"prestart":[)" +
               entry("prestart") + R"(],"poststop":[)" + entry("poststop") + "]}}"},
      {.name = "after the engine's own",
       .in = R"({"hooks":{"prestart":[{"path":"/proc/1/exe","args":["libnetwork-setkey"]}]}})",
       .want = R"({"hooks":{"prestart":[{"path":"/proc/1/exe","args":["libnetwork-setkey"]},)" +
               entry("prestart") + R"(],"poststop":[)" + entry("poststop") + "]}}"},
      {.name = "only the missing stage",
       .in = R"({"hooks":{"prestart":[{"path":"/usr/bin/tarvigrip"}],"poststop":null}})",
       .want = R"({"hooks":{"prestart":[{"path":"/usr/bin/tarvigrip"}],"poststop":[)" +
               entry("poststop") + "]}}"},
      {.name = "numbers and escapes kept",
       .in = R"({"linux":{"resources":{"memory":{"limit":9007199254740993}}},"x":"\u00e9\n"})",
       .want = R"({"linux":{"resources":{"memory":{"limit":9007199254740993}}},"x":"é\n","hooks":{"prestart":[)" +
               entry("prestart") + R"(],"poststop":[)" + entry("poststop") + "]}}"},
      {.name = "not JSON", .in = "{", .wantErr = "invalid JSON"},
      {.name = "array", .in = "[]", .wantErr = "not a JSON object but array"},
      {.name = "hooks of the wrong kind", .in = R"({"hooks":[]})",
       .wantErr = "\"hooks\" is not an object"},
      {.name = "stage of the wrong kind", .in = R"({"hooks":{"poststop":{}}})",
       .wantErr = "\"hooks\".poststop is not an array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> got = AddHooks(row.in, kHook);
    // Error rows leave the loop body here, before Value() is read from a failed result.
    if (!row.wantErr.empty()) {
      EXPECT_EQ(got.Err().Message(), row.wantErr);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value(), row.want);
    // A second run finds both entries and changes nothing.
    Result<std::string> again = AddHooks(got.Value(), kHook);
    ASSERT_TRUE(again.Ok());
    // Running twice must give the same bytes, or a configuration handled again would gain a second
    // pair of hooks.
    EXPECT_EQ(again.Value(), got.Value());
  }
}

// The owner's hook options follow "--state STAGE" in both entries.
TEST(AddHooksTest, HookArguments) {
  Result<std::string> got = AddHooks("{}", kHook, {"--daemon-down=refuse", "--dial-timeout=30s"});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // Parsed rather than compared as text, since only the argument order matters here. The input has
  // no hooks, so element 0 of each stage is the added entry.
  nlohmann::json doc = nlohmann::json::parse(got.Value());
  for (const char* stage : {"prestart", "poststop"}) {
    // Indexing a non-const json creates missing members as null, so an absent stage shows up as a
    // failed comparison.
    EXPECT_EQ(doc["hooks"][stage][0]["args"],
              nlohmann::json::array(
                  {kHook, "--state", stage, "--daemon-down=refuse", "--dial-timeout=30s"}));
  }
}

// Two matching rules meet here: the members "process" and "env" are found in any letter case, but
// the variable name must match exactly and be followed by "=". ISOLATION_CORES= therefore counts,
// while ISOLATION_CORES alone and ISOLATION_CORES_X=1 do not. The text "{" gives "unexpected EOF"
// here, where AddHooks says "invalid JSON", so the two functions report different parse errors.
TEST(NamesIsolationEnvTest, Table) {
  struct Row {
    const char* name;
    std::string config;
    // Rows that leave this out get false, because omitted members of a designated initializer are
    // value-initialized.
    bool want;
    std::string wantErr;
  };
  const Row rows[] = {
      {.name = "a CPU list", .config = R"({"process":{"env":["A=1","ISOLATION_CORES=2-3"]}})",
       .want = true},
      {.name = "empty value", .config = R"({"process":{"env":["ISOLATION_CORES="]}})",
       .want = true},
      {.name = "a value the hook refuses",
       .config = R"({"process":{"env":["ISOLATION_CORES=1=2"]}})", .want = true},
      {.name = "members in any case, as the hook reads them",
       .config = R"({"Process":{"ENV":["ISOLATION_CORES=1"]}})", .want = true},
      {.name = "no such entry", .config = R"({"process":{"env":["PATH=/bin","HOSTNAME=x"]}})"},
      {.name = "name without =", .config = R"({"process":{"env":["ISOLATION_CORES"]}})"},
      {.name = "longer name", .config = R"({"process":{"env":["ISOLATION_CORES_X=1"]}})"},
      {.name = "other case", .config = R"({"process":{"env":["isolation_cores=1"]}})"},
      {.name = "only elsewhere",
       .config = R"({"annotations":{"e":"ISOLATION_CORES=1"},)"
                 R"("process":{"args":["ISOLATION_CORES=1"]}})"},
      {.name = "no process", .config = R"({"ociVersion":"1.0.2"})"},
      {.name = "not JSON", .config = "{", .wantErr = "unexpected EOF"},
      {.name = "env of the wrong kind", .config = R"({"process":{"env":"ISOLATION_CORES=1"}})",
       .wantErr = "json: cannot unmarshal string into Go struct field Process.process.env of "
                  "type []string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<bool> got = NamesIsolationEnv(row.config);
    if (!row.wantErr.empty()) {
      EXPECT_EQ(got.Err().Message(), row.wantErr);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value(), row.want);
  }
}

// Either source is enough, but a sandbox mark overrules both, as the containerd row shows with the
// variable and the annotation set together. The mark has a different key under containerd and
// CRI-O, and its value matters: "container" under the same key still asks. Annotation keys are
// compared exactly, unlike member names, so the upper-case key does not count.
TEST(AsksForIsolationTest, Table) {
  struct Row {
    const char* name;
    std::string config;
    bool want;
    std::string wantErr;
  };
  const Row rows[] = {
      {.name = "environment",
       .config = R"({"process":{"env":["ISOLATION_CORES=cpuset"]}})",
       .want = true},
      {.name = "annotation",
       .config = R"({"annotations":{"tarvic.io/isolation-cores":"cpuset"}})",
       .want = true},
      {.name = "annotation of any value",
       .config = R"({"annotations":{"tarvic.io/isolation-cores":""}})",
       .want = true},
      {.name = "both",
       .config = R"({"process":{"env":["ISOLATION_CORES=2"]},)"
                 R"("annotations":{"tarvic.io/isolation-cores":"3"}})",
       .want = true},
      {.name = "other annotations",
       .config = R"({"annotations":{"tarvic.io/other":"1","TARVIC.IO/ISOLATION-CORES":"1"}})"},
      {.name = "containerd's sandbox container",
       .config = R"({"process":{"env":["ISOLATION_CORES=2"]},"annotations":{)"
                 R"("io.kubernetes.cri.container-type":"sandbox",)"
                 R"("tarvic.io/isolation-cores":"cpuset"}})"},
      {.name = "CRI-O's sandbox container",
       .config = R"({"annotations":{"io.kubernetes.cri-o.ContainerType":"sandbox",)"
                 R"("tarvic.io/isolation-cores":"cpuset"}})"},
      {.name = "a pod's container",
       .config = R"({"annotations":{"io.kubernetes.cri.container-type":"container",)"
                 R"("tarvic.io/isolation-cores":"cpuset"}})",
       .want = true},
      {.name = "nothing", .config = R"({"process":{"env":["PATH=/bin"]}})"},
      {.name = "annotations of the wrong kind",
       .config = R"({"annotations":["a"]})",
       .wantErr = "json: cannot unmarshal array into Go struct field Spec.annotations of type "
                  "map[string]string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<bool> got = AsksForIsolation(row.config);
    if (!row.wantErr.empty()) {
      EXPECT_EQ(got.Err().Message(), row.wantErr);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got.Value(), row.want);
  }
}

TEST(RewriteConfigTest, KeepsModeAndLeavesOtherFilesAlone) {
  testsupport::FixtureTree tree;
  const std::string asks = R"({"process":{"env":["ISOLATION_CORES=1"]}})";
  const std::string path = tree.Path("b/config.json");
  tree.File("b/config.json", asks);
  // 0604 is an unusual mode that a newly made temporary file would hardly have by chance, so it
  // survives only if it is copied on purpose. Setting it with chmod also keeps the umask out of
  // it.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the rewrite succeeded.
  ASSERT_FALSE(RewriteConfig(path, kHook));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // Cutting the last "}" reopens the outer object, so the expected text is the input with "hooks"
  // added as its last member; the final "]}}" closes the stage, the hooks and the object.
  EXPECT_EQ(tree.Read("b/config.json"),
            asks.substr(0, asks.size() - 1) + R"(,"hooks":{"prestart":[)" + entry("prestart") +
                R"(],"poststop":[)" + entry("poststop") + "]}}");

  // A container that does not ask, a pod's sandbox among them, keeps its file: same inode,
  // same bytes, same time.
  for (const std::string plain : {R"({"process":{"env":["PATH=/bin"]},"hooks":{}} )",
                                  R"({"annotations":{"io.kubernetes.cri.container-type":"sandbox",)"
                                  R"("tarvic.io/isolation-cores":"cpuset"}})"}) {
    // The first text ends in a space and has an empty "hooks" object, details that parsing and
    // writing it again would disturb. Both texts go to the same file in turn.
    tree.File("p/config.json", plain);
    struct stat before, after;
    ASSERT_EQ(::stat(tree.Path("p/config.json").c_str(), &before), 0);
    ASSERT_FALSE(RewriteConfig(tree.Path("p/config.json"), kHook));
    ASSERT_EQ(::stat(tree.Path("p/config.json").c_str(), &after), 0);
    // A temporary file renamed over this one would bring another inode, so an equal number shows
    // that no replacement took place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(tree.Read("p/config.json"), plain);
  }
  // A pod's annotation alone brings the hook.
  tree.File("a/config.json", R"({"annotations":{"tarvic.io/isolation-cores":"cpuset"}})");
  ASSERT_FALSE(RewriteConfig(tree.Path("a/config.json"), kHook));
  EXPECT_NE(tree.Read("a/config.json").find(entry("prestart")), std::string::npos);

  tree.File("c/config.json", "{\"hooks\":");
  // The message is the decoder's, not AddHooks's "invalid JSON", because the question whether the
  // container asks comes before any editing. The path is put in front.
  EXPECT_EQ(RewriteConfig(tree.Path("c/config.json"), kHook).Message(),
            tree.Path("c/config.json") + ": unexpected EOF");
  EXPECT_EQ(tree.Read("c/config.json"), "{\"hooks\":");
  // Decoded as the hook decodes it, yet no object to add hooks to.
  tree.File("n/config.json", R"({"process":{"env":["ISOLATION_CORES=1"]},"hooks":[]})");
  // This configuration does ask, so the failure comes from the later step, AddHooks, and its
  // message gets the same path prefix.
  EXPECT_EQ(RewriteConfig(tree.Path("n/config.json"), kHook).Message(),
            tree.Path("n/config.json") + ": \"hooks\" is not an object");

  const std::string fifo = tree.Path("d/config.json");
  tree.Dir("d");
  // A plain open for reading on a pipe without a writer blocks, so the file kind has to be found
  // out before such an open, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(RewriteConfig(fifo, kHook).Message(),
            "spec file " + fifo + " is a named pipe, not a regular file");

  // Neither the directory "e" nor a file in it was made.
  EXPECT_EQ(RewriteConfig(tree.Path("e/config.json"), kHook).Message(),
            "spec file " + tree.Path("e/config.json") + " not exist");
  // No temporary file is left behind.
  for (const char* dir : {"a", "b", "c", "n", "p"}) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tree.Path(dir))) {
      EXPECT_EQ(e.path().filename(), "config.json");
      n++;
    }
    // Counting also catches a config.json that was removed and not replaced.
    EXPECT_EQ(n, 1u) << dir;
  }
}

}  // namespace
}  // namespace tarvi::tarvic_runtime
