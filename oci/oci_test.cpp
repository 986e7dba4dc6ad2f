/*
 * Pins down how hook input is decoded and which texts are refused, comparing error messages word
 * for word. The decoder tests pass literal text to DecodeState and DecodeSpec; the loader tests
 * put files, pipes and oversized inputs behind FillSpec and ParseHookState, which add their own
 * checks before decoding. A last table runs RunsIsolationHook over raw configuration text. Because
 * the messages are matched exactly, rewording an error in the decoder or loader breaks rows here.
 * The tests share no state: those that need files build their own FixtureTree.
 */
#include "oci/oci.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "oci/request.h"
#include "testsupport/fixture_tree.h"

namespace tarvi {
namespace {

using testsupport::FixtureTree;

TEST(OciTest, DecodeState) {
  // The leading and trailing blanks and the unknown member "extra" with its nested array must all
  // be passed over without an error.
  auto s =
      oci::DecodeState(R"( {"ociVersion":"1.0.2","id":"4f3c2a1b99","status":"creating","pid":42,)"
                       R"("bundle":"/b","annotations":{"a":"x"},"extra":[1,{}]} )");
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ(s.Value().id, "4f3c2a1b99");
  EXPECT_EQ(s.Value().pid, 42);
  EXPECT_EQ(s.Value().bundle, "/b");
  EXPECT_EQ(s.Value().annotations.at("a"), "x");

  // Go's decoder matches member names without regard to case and lets null leave a value.
  auto folded = oci::DecodeState(R"({"ID":"abc","Pid":-3,"bundle":null})");
  // "ID" and "Pid" land in id and pid, and the null bundle is no type error even though bundle is
  // a string.
  ASSERT_TRUE(folded.Ok());
  EXPECT_EQ(folded.Value().id, "abc");
  EXPECT_EQ(folded.Value().pid, -3);
  // A bare null is accepted at the top level too, although "[]" is refused there.
  EXPECT_TRUE(oci::DecodeState("null").Ok());
}

TEST(OciTest, UnreadableStates) {
  struct Row {
    const char* text;
    const char* want;
  };
  // Syntax rows come first, then type rows. An annotations value that is no object is reported
  // against map[string]string, but a wrong entry inside it against string. For pid, 1e3 is refused
  // although it equals 1000, because an exponent is no integer literal, and the 20-digit number
  // because it exceeds int64_t.
  const Row rows[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {R"({"id":"a")", "unexpected end of JSON input"},
      {R"({"id":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"id":"a"}{})", "invalid character '{' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"id" "a"})", "invalid character '\"' after object key"},
      {R"({"id":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"([1 2])", "invalid character '2' after array element"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"id":"a	b"})", "invalid character '\\t' in string literal"},
      {R"({"id":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"pid":-x})", "invalid character 'x' in numeric literal"},
      {R"({"pid":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"pid":"1"})",
       "json: cannot unmarshal string into Go struct field State.pid of type int"},
      {R"({"pid":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field State.pid of type int"},
      {R"({"id":7})", "json: cannot unmarshal number into Go struct field State.id of type string"},
      {R"({"bundle":{}})",
       "json: cannot unmarshal object into Go struct field State.bundle of type string"},
      {R"({"annotations":[]})",
       "json: cannot unmarshal array into Go struct field State.annotations of type "
       "map[string]string"},
      {R"({"annotations":{"a":true}})",
       "json: cannot unmarshal bool into Go struct field State.annotations of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type specs.State"},
      {R"({"pid":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field State.pid of type int"},
      {R"({"pid":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into Go struct field State.pid of "
       "type int"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto s = oci::DecodeState(row.text);
    // ASSERT leaves the whole test at the first text that decodes by mistake, so later rows do not
    // run; a mere message mismatch below lets the loop go on.
    ASSERT_FALSE(s.Ok());
    EXPECT_EQ(s.Err().Message(), row.want);
  }
}

TEST(OciTest, DecodeSpecReadsEnvAndCpusetAndIgnoresTrailingText) {
  auto spec =
      oci::DecodeSpec(R"({"ociVersion":"1.0.2","process":{"env":["A=1","B=2"],"args":["sh"]},
    "linux":{"cgroupsPath":"/docker/x","resources":{"cpu":{"cpus":"2-3","mems":"0","shares":2}}},
    "Annotations":{"tarvic.io/isolation-cores":"cpuset","a":"1","a":"2"}}
    trailing text)");
  // The text after the closing brace is no error here, whereas DecodeState refuses anything but
  // white space after its value.
  ASSERT_TRUE(spec.Ok()) << spec.Err().Message();
  EXPECT_EQ(spec.Value().process->env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(spec.Value().linuxConfig->resources->cpu->cpus, "2-3");
  EXPECT_EQ(spec.Value().linuxConfig->resources->cpu->mems, "0");
  EXPECT_EQ(spec.Value().linuxConfig->cgroupsPath, "/docker/x");
  // Comparing the whole map shows two rules at once: "Annotations" matches despite its capital,
  // and of the two "a" entries the later one, "2", wins.
  EXPECT_EQ(spec.Value().annotations, (std::map<std::string, std::string>{
                                          {"a", "2"}, {"tarvic.io/isolation-cores", "cpuset"}}));

  // A byte that is not UTF-8 in some other entry reads as U+FFFD; the rest still counts.
  auto latin1 = oci::DecodeSpec("{\"process\":{\"env\":[\"NAME=caf\xe9\",\"ISOLATION_CORES=1\"]}}");
  ASSERT_TRUE(latin1.Ok()) << latin1.Err().Message();
  // The single byte E9 becomes the three bytes EF BF BD, and the ISOLATION_CORES entry after it
  // survives unchanged.
  EXPECT_EQ(latin1.Value().process->env,
            (std::vector<std::string>{"NAME=caf\xef\xbf\xbd", "ISOLATION_CORES=1"}));

  auto bare = oci::DecodeSpec(R"({"linux":null})");
  ASSERT_TRUE(bare.Ok());
  // A missing member and an explicit null end the same way, as an empty optional, so callers must
  // test before dereferencing.
  EXPECT_FALSE(bare.Value().process);
  EXPECT_FALSE(bare.Value().linuxConfig);
}

TEST(OciTest, UnreadableSpecs) {
  struct Row {
    const char* text;
    const char* want;
  };
  // White space alone counts as empty and gives "EOF", while a value cut short gives "unexpected
  // EOF". In type errors the first word is the innermost struct and the rest the full member path:
  // a bad cpus reads LinuxCPU.linux.resources.cpu.cpus.
  const Row rows[] = {
      {"", "EOF"},
      {"  ", "EOF"},
      {R"({"process":)", "unexpected EOF"},
      {"}", "invalid character '}' looking for beginning of value"},
      {R"({"process":{"env":"A=1"}})",
       "json: cannot unmarshal string into Go struct field Process.process.env of type []string"},
      {R"({"process":{"env":[1]}})",
       "json: cannot unmarshal number into Go struct field Process.process.env of type string"},
      {R"({"process":[]})",
       "json: cannot unmarshal array into Go struct field Spec.process of type specs.Process"},
      {R"({"linux":{"resources":{"cpu":{"cpus":5}}}})",
       "json: cannot unmarshal number into Go struct field LinuxCPU.linux.resources.cpu.cpus of "
       "type string"},
      {R"({"linux":{"resources":{"cpu":"2"}}})",
       "json: cannot unmarshal string into Go struct field LinuxResources.linux.resources.cpu of "
       "type specs.LinuxCPU"},
      {"3", "json: cannot unmarshal number into Go value of type specs.Spec"},
      {R"({"annotations":[]})",
       "json: cannot unmarshal array into Go struct field Spec.annotations of type "
       "map[string]string"},
      {R"({"annotations":{"tarvic.io/isolation-cores":1}})",
       "json: cannot unmarshal number into Go struct field Spec.annotations of type string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto s = oci::DecodeSpec(row.text);
    ASSERT_FALSE(s.Ok());
    EXPECT_EQ(s.Err().Message(), row.want);
  }
}

TEST(OciTest, FillSpecFromFile) {
  FixtureTree tree;
  // The second value is itself cut short, which must not matter because decoding stops after the
  // first one.
  tree.File("b/config.json", R"({"process":{"env":["ISOLATION_CORES=1"]}}{"more")");
  auto spec = FillSpec(tree.Path("b/config.json"));
  ASSERT_TRUE(spec.Ok()) << spec.Err().Message();
  EXPECT_EQ(spec.Value().process->env, std::vector<std::string>{"ISOLATION_CORES=1"});

  EXPECT_EQ(FillSpec(tree.Path("b/none.json")).Err().Message(),
            "spec file " + tree.Path("b/none.json") + " not exist");
  EXPECT_EQ(FillSpec(tree.Path("b")).Err().Message(),
            "spec file " + tree.Path("b") + " is a directory, not a regular file");
  // Here config.json, a regular file, is used as a directory. The system reports that differently
  // from a missing file, so the "open" wording applies instead of "not exist".
  EXPECT_EQ(FillSpec(tree.Path("b/config.json/x")).Err().Message(),
            "open " + tree.Path("b/config.json/x") + ": not a directory");
}

TEST(OciTest, EscapesAndNesting) {
  // Lone surrogates read as U+FFFD; a pair is one rune; unwanted members may nest deeply.
  auto s = oci::DecodeState(R"({"id":"a\ud83d\ude00\udc00\ud800x\u00e9\n\/","x":[[{"id":1}]]})");
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  // Traced: d83d with de00 gives F0 9F 98 80; dc00 and d800 each stand alone and give EF BF BD;
  // the x after d800 is kept; 00e9 gives C3 A9. The numeric "id" nested under "x" raises no type
  // error, since that member is skipped.
  EXPECT_EQ(s.Value().id, "a\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbdx\xc3\xa9\n/");

  // The outer object is one level and the arrays supply depth - 1 more, so nested(512) sits
  // exactly on the limit and nested(513) is one past it.
  auto nested = [](size_t depth) {
    return R"({"id":"a","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(oci::DecodeState(nested(512)).Ok());
  EXPECT_EQ(oci::DecodeState(nested(513)).Err().Message(), "JSON nested deeper than 512 levels");
  // These brackets are never closed, yet the depth error is expected rather than "unexpected EOF":
  // the limit is hit before the text runs out.
  EXPECT_EQ(oci::DecodeSpec("{\"linux\":" + std::string(600, '[')).Err().Message(),
            "JSON nested deeper than 512 levels");
}

// The error of FillSpec(path), or "still blocked" when it has not returned within a second; the
// blocked thread is left behind so that a hang fails the test instead of stopping it.
std::string fillSpecWithin1s(const std::string& path) {
  // Shared ownership lets the detached thread still use the promise after this function has given
  // up and returned; a local promise would be gone by then. The path is captured by copy for the
  // same reason.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = done->get_future();
  std::thread([path, done] { done->set_value(FillSpec(path).Err().Message()); }).detach();
  if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return "still blocked";
  return answer.get();
}

TEST(OciTest, FillSpecRefusesPipesWithOrWithoutWriter) {
  FixtureTree tree;
  const std::string path = tree.Path("config.json");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string want = "spec file " + path + " is a named pipe, not a regular file";
  // With no writer, an ordinary blocking open for reading would wait here indefinitely.
  EXPECT_EQ(fillSpecWithin1s(path), want);

  // A writer that has sent a whole configuration and keeps the pipe open.
  int w = open(path.c_str(), O_RDWR);
  // On Linux, opening a FIFO for both reading and writing does not wait for a peer, so the test
  // itself can play the writer.
  ASSERT_GE(w, 0);
  std::string config = R"({"process":{"env":["ISOLATION_CORES=1"]}})";
  ASSERT_EQ(write(w, config.data(), config.size()), static_cast<ssize_t>(config.size()));
  // Readable data must not change the answer: the file's type decides, not whether a configuration
  // could be read from it.
  EXPECT_EQ(fillSpecWithin1s(path), want);
  close(w);
}

TEST(OciTest, InputsBeyond16MiBAreRefused) {
  FixtureTree tree;
  // A 200 MB file whose content is never read: its size alone refuses it.
  const std::string big = tree.Path("config.json");
  tree.File("config.json", "{\"a\":\"");
  // Extending by truncate writes no data, so the test stays quick despite the size.
  ASSERT_EQ(truncate(big.c_str(), 200'000'000), 0);
  EXPECT_EQ(FillSpec(big).Err().Message(), "read " + big + ": larger than 16 MiB");

  // Exactly 16 MiB still loads.
  std::string edge = R"({"process":{"env":["ISOLATION_CORES=1"]},"pad":")";
  // The 2 taken off leaves room for the closing quote and brace, making the text exactly
  // kMaxHookInput, 16777216 bytes.
  edge += std::string(kMaxHookInput - edge.size() - 2, 'x') + "\"}";
  tree.File("edge.json", edge);
  auto spec = FillSpec(tree.Path("edge.json"));
  ASSERT_TRUE(spec.Ok()) << spec.Err().Message();
  EXPECT_EQ(spec.Value().process->env, std::vector<std::string>{"ISOLATION_CORES=1"});

  // Standard input: more than 16 MiB is refused.
  tree.File("state.json", R"({"id":"abc","pad":")" + std::string(kMaxHookInput, 'x') + "\"}");
  int fd = open(tree.Path("state.json").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The padding alone fills the limit, so the surrounding JSON pushes the input over it.
  // "/dev/stdin" is just the default name argument; the descriptor is a regular file.
  EXPECT_EQ(ParseHookState(fd).Err().Message(), "read /dev/stdin: larger than 16 MiB");
  close(fd);
}

TEST(OciTest, ParseHookStateReadsTheWholeStream) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Larger than a Linux pipe's default 64 KiB capacity, so the reader has to loop over several
  // reads to get it whole.
  std::string big = R"({"id":"abc","pad":")" + std::string(200000, 'x') + "\"}";
  // Written from a child so that the pipe never fills up.
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    ssize_t unused = write(p[1], big.data(), big.size());
    (void)unused;
    // Ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent, which could print test output twice.
    _exit(0);
  }
  // The parent's copy of the write end must go before reading, or the stream would never reach its
  // end.
  close(p[1]);
  auto s = ParseHookState(p[0]);
  // Closed before waiting: had the parse stopped early, a child still blocked in write would fail
  // instead of leaving waitpid stuck.
  close(p[0]);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ(s.Value().id, "abc");
  EXPECT_EQ(ParseHookState(-1).Err().Message(), "read /dev/stdin: bad file descriptor");
}

}  // namespace
}  // namespace tarvi

namespace tarvi::oci {
namespace {

TEST(RequestTest, RunsIsolationHook) {
  struct Row {
    const char* name;
    std::string config;
    bool want;
  };
  // The entry 7 shows that a list item of the wrong kind is skipped, not fatal to the search.
  // Names are compared whole after the last slash, so "xtarvigrip" fails. The 600 nested arrays
  // are turned away by the scanner's depth limit before a tree is built.
  const Row rows[] = {
      {"prestart path", R"({"hooks":{"prestart":[{"path":"/usr/bin/tarvigrip"}]}})", true},
      {"createRuntime path", R"({"hooks":{"createRuntime":[{"path":"tarvigrip"}]}})", true},
      {"first argument", R"({"hooks":{"prestart":[{"path":"/x/y","args":["/b/tarvigrip"]}]}})",
       true},
      {"after other entries",
       R"({"hooks":{"prestart":[{"path":"/a"},7,{"path":"/usr/bin/tarvigrip"}]}})", true},
      {"poststop only", R"({"hooks":{"poststop":[{"path":"/usr/bin/tarvigrip"}]}})", false},
      {"a name that only ends like it", R"({"hooks":{"prestart":[{"path":"/b/xtarvigrip"}]}})",
       false},
      {"no hooks", R"({"process":{"env":["ISOLATION_CORES=2"]}})", false},
      {"hooks of the wrong kind", R"({"hooks":[{"path":"/usr/bin/tarvigrip"}]})", false},
      {"stage of the wrong kind", R"({"hooks":{"prestart":{"path":"/usr/bin/tarvigrip"}}})", false},
      {"trailing text is not read",
       R"({"hooks":{"prestart":[{"path":"/usr/bin/tarvigrip"}]}} garbage)", true},
      {"not JSON", "{\"hooks\":", false},
      {"nested too deep", std::string(600, '[') + std::string(600, ']'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunsIsolationHook(row.config), row.want);
  }
}

}  // namespace
}  // namespace tarvi::oci
