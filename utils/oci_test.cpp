/*
 * Checks the decoding of OCI states and specs on literal JSON, then the two readers in front of
 * the decoders: FillSpec on files of a fixture tree and ParseHookState on a pipe. Errors are
 * compared as whole strings, so a change of wording in the decoders or in the syntax scan fails
 * here.
 */
#include "utils/oci.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/fixture_tree.h"

namespace tarvi {
namespace {

using testsupport::FixtureTree;

TEST(OciTest, DecodeState) {
  // Blanks around the object and the unknown member "extra" must not disturb the members that are
  // read.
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
  ASSERT_TRUE(folded.Ok());
  EXPECT_EQ(folded.Value().id, "abc");
  EXPECT_EQ(folded.Value().pid, -3);
  // A top-level null is accepted and yields a state with its defaults.
  EXPECT_TRUE(oci::DecodeState("null").Ok());
}

TEST(OciTest, UnreadableStates) {
  struct Row {
    const char* text;
    const char* want;
  };
  // The rows run from short input over text after the value and broken syntax to type faults.
  // Empty and cut off input share one message here, while DecodeSpec tells them apart. The row
  // with the '\\t' message holds a real tab byte, which JSON forbids inside a string unless it is
  // escaped.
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto s = oci::DecodeState(row.text);
    // An assertion that ends the test, because the next line needs an error to read.
    ASSERT_FALSE(s.Ok());
    EXPECT_EQ(s.Err().Message(), row.want);
  }
}

TEST(OciTest, DecodeSpecReadsEnvAndCpusetAndIgnoresTrailingText) {
  auto spec =
      oci::DecodeSpec(R"({"ociVersion":"1.0.2","process":{"env":["A=1","B=2"],"args":["sh"]},
    "linux":{"cgroupsPath":"/docker/x","resources":{"cpu":{"cpus":"2-3","mems":"0","shares":2}}}}
    trailing text)");
  // The members "args" and "shares" have no place in the decoded structs and are passed over, as
  // is the text behind the object.
  ASSERT_TRUE(spec.Ok()) << spec.Err().Message();
  EXPECT_EQ(spec.Value().process->env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(spec.Value().linuxConfig->resources->cpu->cpus, "2-3");
  EXPECT_EQ(spec.Value().linuxConfig->resources->cpu->mems, "0");
  EXPECT_EQ(spec.Value().linuxConfig->cgroupsPath, "/docker/x");

  // A byte that is not UTF-8 in some other entry reads as U+FFFD; the rest still counts.
  auto latin1 = oci::DecodeSpec("{\"process\":{\"env\":[\"NAME=caf\xe9\",\"ISOLATION_CORES=1\"]}}");
  ASSERT_TRUE(latin1.Ok()) << latin1.Err().Message();
  // The single byte e9 turns into the three bytes ef bf bd, the UTF-8 form of U+FFFD, and the
  // entry after it is unharmed.
  EXPECT_EQ(latin1.Value().process->env,
            (std::vector<std::string>{"NAME=caf\xef\xbf\xbd", "ISOLATION_CORES=1"}));

  // A member that is null and one that is absent both leave their optional empty.
  auto bare = oci::DecodeSpec(R"({"linux":null})");
  ASSERT_TRUE(bare.Ok());
  EXPECT_FALSE(bare.Value().process);
  EXPECT_FALSE(bare.Value().linuxConfig);
}

TEST(OciTest, UnreadableSpecs) {
  struct Row {
    const char* text;
    const char* want;
  };
  // A fault names the struct that holds the field and then the path from the top, hence
  // "Process.process.env". When the list itself is wrong the type is "[]string"; when one of its
  // elements is, the type is "string" under the same path.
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
  // What follows the first object is broken JSON, so success shows that the rest of the file is
  // not judged.
  tree.File("b/config.json", R"({"process":{"env":["ISOLATION_CORES=1"]}}{"more")");
  auto spec = FillSpec(tree.Path("b/config.json"));
  ASSERT_TRUE(spec.Ok()) << spec.Err().Message();
  EXPECT_EQ(spec.Value().process->env, std::vector<std::string>{"ISOLATION_CORES=1"});

  EXPECT_EQ(FillSpec(tree.Path("b/none.json")).Err().Message(),
            "spec file " + tree.Path("b/none.json") + " not exist");
  // Linux lets a directory be opened for reading and fails the read instead, so the message begins
  // with "read".
  EXPECT_EQ(FillSpec(tree.Path("b")).Err().Message(),
            "read " + tree.Path("b") + ": is a directory");
  // Going through a regular file fails with ENOTDIR rather than ENOENT, so this is the general
  // open message and not "not exist".
  EXPECT_EQ(FillSpec(tree.Path("b/config.json/x")).Err().Message(),
            "open " + tree.Path("b/config.json/x") + ": not a directory");
}

TEST(OciTest, ParseHookStateReadsTheWholeStream) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // More than the 64 KiB that ParseHookState asks for at a time, so the state has to be put
  // together from several reads.
  std::string big = R"({"id":"abc","pad":")" + std::string(200000, 'x') + "\"}";
  // Written from a child so that the pipe never fills up.
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    // The result needs no check: a short write would cut the JSON off and fail the decoding below.
    ssize_t unused = write(p[1], big.data(), big.size());
    (void)unused;
    // Leaves without the exit handlers and the flushing of buffered output that the child copied
    // from the test process.
    _exit(0);
  }
  // The parent's own write end has to go before the read starts; while it is open the pipe never
  // reports its end and ParseHookState would wait forever.
  close(p[1]);
  auto s = ParseHookState(p[0]);
  close(p[0]);
  // Waiting comes after reading, since a child blocked on a full pipe could not exit.
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ(s.Value().id, "abc");
  // No name is passed in either call, and the message shows that "/dev/stdin" is then used.
  EXPECT_EQ(ParseHookState(-1).Err().Message(), "read /dev/stdin: bad file descriptor");
}

}  // namespace
}  // namespace tarvi
