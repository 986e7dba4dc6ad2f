/*
 * Tests the probes from two sides. With FakeShell no command runs: the tests compare the exact
 * command texts and feed in chosen output and errors to see what each probe makes of them. With
 * FixtureHost the pipelines do run, so it is grep and awk that have to pick the right line and
 * field. The command texts appear both in the CommandTexts table and as keys for the canned
 * answers, so a changed command has to be changed in both places.
 */
#include "plugins/nodeinfo/probes.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "testsupport/fixture_host.h"
#include "testsupport/fake_shell.h"

namespace tarvi::plugins::nodeinfo {
namespace {

using testsupport::FixtureHost;

// The command texts are an interface of their own: they must be exactly these on a real host.
TEST(ProbesTest, CommandTexts) {
  struct Row {
    std::function<void(Shell&)> probe;
    std::vector<std::string> want;
  };
  // Default roots give the plain /proc and /sys paths spelt out in the rows. Some lambdas hold a
  // reference to it, so it has to outlive the table.
  const Roots host;
  const Row rows[] = {
      {[](Shell& s) { (void)getProcessNum(s); },
       {"lscpu | grep -m 1 -i 'cpu(s)' | awk '{print $2}' 2>/dev/null"}},
      {[](Shell& s) { (void)getThreadPerCore(s); },
       {"lscpu | grep -m 1 -i 'thread(s)' | awk '{print $4}' 2>/dev/null"}},
      {[](Shell& s) { (void)getCorePerSocket(s); },
       {"lscpu | grep -m 1 -i 'core(s)' | awk '{print $4}' 2>/dev/null"}},
      {[](Shell& s) { (void)getNumaNodeNum(s); },
       {"lscpu | grep -m 1 -i 'numa' | awk '{print $3}' 2>/dev/null"}},
      {[](Shell& s) { (void)getSocketNum(s); },
       {"lscpu | grep -m 1 -i 'socket(s)' | awk '{print $2}' 2>/dev/null"}},
      {[&](Shell& s) { (void)isSkylake(s, host); },
       {"cat /proc/cpuinfo | grep -i 'skylake' 2>/dev/null"}},
      {[](Shell& s) { (void)getNodeXSizeTotal(s, 1); },
       {"numactl --hardware | grep 'node 1 size' | awk '{print $ 4}' 2>/dev/null"}},
      {[](Shell& s) { (void)getNodeXSizeFree(s, 12); },
       {"numactl --hardware | grep 'node 12 free' | awk '{print $ 4}' 2>/dev/null"}},
      {[&](Shell& s) { (void)getNodeXHugepage(s, host, 0, true); },
       {"cat /sys/devices/system/node/node0/hugepages/hugepages-2048kB/nr_hugepages 2>/dev/null",
        "cat /sys/devices/system/node/node0/hugepages/hugepages-2048kB/free_hugepages "
        "2>/dev/null"}},
      {[&](Shell& s) { (void)getNodeXHugepage(s, host, 3, false); },
       {"cat /sys/devices/system/node/node3/hugepages/hugepages-1048576kB/nr_hugepages "
        "2>/dev/null",
        "cat /sys/devices/system/node/node3/hugepages/hugepages-1048576kB/free_hugepages "
        "2>/dev/null"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want[0]);
    // A new shell for each row, so that Calls() holds the commands of this one probe.
    testsupport::FakeShell sh;
    row.probe(sh);
    // The whole list is compared, so an extra, missing or reordered run fails too: the huge-page
    // rows want nr_hugepages before free_hugepages.
    EXPECT_EQ(sh.Calls(), row.want);
  }
}

// What each probe makes of a run's output and failure.
TEST(ProbesTest, ResultsAndFailureValues) {
  const std::string kCpus = "lscpu | grep -m 1 -i 'cpu(s)' | awk '{print $2}' 2>/dev/null";
  const std::string kSky = "cat /proc/cpuinfo | grep -i 'skylake' 2>/dev/null";
  const std::string kSize =
      "numactl --hardware | grep 'node 0 size' | awk '{print $ 4}' 2>/dev/null";
  const std::string kNr =
      "cat /sys/devices/system/node/node0/hugepages/hugepages-2048kB/nr_hugepages 2>/dev/null";
  const std::string kFree =
      "cat /sys/devices/system/node/node0/hugepages/hugepages-2048kB/free_hugepages 2>/dev/null";
  const Roots host;

  testsupport::FakeShell sh;
  // Both the leading space and the newline have to go. The same shell serves the whole test, and a
  // later Answer for the same command replaces the earlier one.
  sh.Answer(kCpus, " 8\n");
  EXPECT_EQ(getProcessNum(sh), "8");
  sh.Answer(kCpus, "8\n", "exit status 2");
  EXPECT_EQ(getProcessNum(sh), "") << "a failed run keeps none of its output";

  sh.Answer(kSky, "model name\t: Intel Xeon Processor (Skylake, IBRS)\n");
  EXPECT_TRUE(isSkylake(sh, host));
  // grep exits with 1 when no line matches, so this failed run is the ordinary "no".
  sh.Answer(kSky, "", "exit status 1");
  EXPECT_FALSE(isSkylake(sh, host));

  sh.Answer(kSize, "24104\n");
  Result<std::string> size = getNodeXSizeTotal(sh, 0);
  ASSERT_TRUE(size.Ok());
  EXPECT_EQ(size.Value(), "24104\n") << "the size stays untrimmed";
  // A run that succeeds but prints nothing is what an unknown node looks like: an ok result
  // holding "", not an error.
  sh.Answer(kSize, "");
  EXPECT_EQ(getNodeXSizeTotal(sh, 0).Value(), "");
  // The "12\n" printed before the failure is dropped and the caller gets the error alone, unlike
  // the huge-page counters below, which keep such output.
  sh.Answer(kSize, "12\n", "exit status 2");
  EXPECT_EQ(getNodeXSizeTotal(sh, 0).Err().Message(), "exit status 2");

  // Only the first counter can be given an error. Members a row leaves out are value-initialised,
  // so "missing file" also expects a free count of 0.
  struct HpRow {
    const char* name;
    std::string nr, nrErr, free;
    int64_t wantCount, wantFree;
  };
  // "7\n" counts although its run failed, and "x" reads as 0 although its run did not. The
  // twenty-digit values lie outside 64 bits and come back as the nearest bound, the negative one
  // reaching the lower end.
  const HpRow hpRows[] = {
      {.name = "counters", .nr = "512\n", .free = " 500 \n", .wantCount = 512, .wantFree = 500},
      {.name = "missing file", .nr = "", .nrErr = "exit status 1", .free = "", .wantCount = 0},
      {.name = "failed run is read anyway", .nr = "7\n", .nrErr = "exit status 1",
       .free = "x", .wantCount = 7, .wantFree = 0},
      {.name = "beyond the range", .nr = "99999999999999999999", .free = "-99999999999999999999",
       .wantCount = std::numeric_limits<int64_t>::max(),
       .wantFree = std::numeric_limits<int64_t>::min()},
  };
  for (const auto& row : hpRows) {
    SCOPED_TRACE(row.name);
    sh.Answer(kNr, row.nr, row.nrErr);
    sh.Answer(kFree, row.free);
    hugepageCount hp = getNodeXHugepage(sh, host, 0, true);
    EXPECT_EQ(hp.count, row.wantCount);
    EXPECT_EQ(hp.free, row.wantFree);
  }
}

TEST(ProbesTest, ParseDecimal) {
  struct Row {
    const char* text;
    int64_t want;
  };
  // Leading zeros do not mean octal, so "007" is 7. A leading blank is refused, which is why
  // callers trim first. The last four rows take each bound and the value one past it:
  // 9223372036854775807 fits exactly, and ...808 gives the same result by clamping.
  const Row rows[] = {
      {"0", 0},   {"42", 42},  {"+7", 7},  {"-3", -3}, {"007", 7},  {"", 0},
      {"-", 0},   {"1.5", 0},  {" 1", 0},  {"1x", 0},  {"0x10", 0}, {"1_000", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseDecimal(row.text), row.want);
  }
}

// The real pipelines against captured lscpu and numactl output and fixture files.
TEST(ProbesTest, FixtureHosts) {
  // The figures expected of this host agree with one another: 2 sockets with 2 cores each and 2
  // threads per core make 8 logical CPUs.
  FixtureHost host("two_socket_smt");
  // Gives node 0 its 2 MiB counters, 512 pages with 500 free, which the `small` checks read back.
  host.Hugepages(0, true, 512, 500);
  Shell& sh = host.GetShell();
  EXPECT_EQ(getProcessNum(sh), "8");
  EXPECT_EQ(getThreadPerCore(sh), "2");
  EXPECT_EQ(getCorePerSocket(sh), "2");
  EXPECT_EQ(getNumaNodeNum(sh), "2");
  EXPECT_EQ(getSocketNum(sh), "2");
  EXPECT_TRUE(isSkylake(sh, host.GetRoots()));
  EXPECT_EQ(getNodeXSizeTotal(sh, 1).Value(), "16125\n");
  EXPECT_EQ(getNodeXSizeFree(sh, 0).Value(), "14012\n");
  hugepageCount small = getNodeXHugepage(sh, host.GetRoots(), 0, true);
  EXPECT_EQ(small.count, 512);
  EXPECT_EQ(small.free, 500);
  hugepageCount large = getNodeXHugepage(sh, host.GetRoots(), 0, false);
  EXPECT_EQ(large.count, 0) << "no 1 GiB pages on this host";
  // A node that does not exist gives the same 0 as a node without huge pages; the result cannot
  // tell them apart.
  EXPECT_EQ(getNodeXHugepage(sh, host.GetRoots(), 5, true).count, 0) << "no such node";

  FixtureHost plain("single_node");
  EXPECT_FALSE(isSkylake(plain.GetShell(), plain.GetRoots()));
  // The capitals show that the match ignores case: the same host answered false until its cpuinfo
  // was replaced.
  plain.Cpuinfo("processor\t: 0\nmodel name\t: some SKYLAKE part\n");
  EXPECT_TRUE(isSkylake(plain.GetShell(), plain.GetRoots()));

  plain.Program("lscpu", "");
  plain.Program("numactl", "");
  EXPECT_EQ(getProcessNum(plain.GetShell()), "") << "no lscpu";
  // A pipeline reports the status of its last command. That is awk here, which succeeds on empty
  // input, so the trouble before it shows up as an ok but empty result.
  Result<std::string> size = getNodeXSizeTotal(plain.GetShell(), 0);
  ASSERT_TRUE(size.Ok()) << "no numactl is no failure";
  EXPECT_EQ(size.Value(), "");
}

// The pattern of node 1 must not pick the lines of nodes 11 and 12, nor the other way round.
TEST(ProbesTest, NodeNumbersDoNotOverlap) {
  FixtureHost host("single_node");
  // Node numbers with gaps, where one number is a prefix of the others and 12 ends in the 2 asked
  // for below.
  host.Program("numactl",
               "available: 3 nodes (1,11-12)\n"
               "node 1 cpus: 0\nnode 1 size: 100 MB\nnode 1 free: 10 MB\n"
               "node 11 cpus: 1\nnode 11 size: 1100 MB\nnode 11 free: 110 MB\n"
               "node 12 cpus: 2\nnode 12 size: 1200 MB\nnode 12 free: 120 MB\n");
  // Field 4 of "node 1 size: 100 MB" is 100. The node 11 line does not match, having a second 1
  // where the pattern wants a space.
  EXPECT_EQ(getNodeXSizeTotal(host.GetShell(), 1).Value(), "100\n");
  EXPECT_EQ(getNodeXSizeFree(host.GetShell(), 12).Value(), "120\n");
  // "node 12 size" contains "2 size" but not "node 2 size", so no line matches and the value is
  // empty.
  EXPECT_EQ(getNodeXSizeTotal(host.GetShell(), 2).Value(), "");
}

}  // namespace
}  // namespace tarvi::plugins::nodeinfo
