/*
 * Checks how cpuinfo and numactl output becomes sorted CPU records and per-core groups. Helper
 * functions spell out the command strings and build their canned output, which a FakeShell hands
 * back when getCPUListBySort and getNodeXCpus run them, so no real host is probed. The parsing and
 * grouping functions are also called directly with small inputs for the edge cases. One log sink,
 * shared by the whole process, collects lines so that the failure test can look for the logged
 * errors.
 */
#include "plugins/nodeinfo/cpu_order.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>

#include "testsupport/fake_shell.h"
#include "utils/log.h"

namespace tarvi::plugins::nodeinfo {
namespace {

using Groups = std::vector<std::vector<int64_t>>;

// Spells out the text getCPUListBySort builds from a default Roots, including the two spaces
// before the last pipe.
const std::string kCpuinfoCmd =
    "cat /proc/cpuinfo | grep -E '^processor|^core id|^physical id'  | awk '{print $NF}' "
    "2>/dev/null";
// The awk loop starts at field 4 because a line such as "node 1 cpus: 2 3" spends three fields on
// its label; it then prints 2 and 3 on lines of their own.
std::string nodeCmd(int n) {
  return "numactl --hardware | grep 'node " + std::to_string(n) +
         " cpus' | awk '{for(i=4;i<=NF;i++)print $i}'";
}

// The cpuinfo pipeline's output for processors given as (processor, physical id, core id), in
// the kernel's line order: processor, physical id, core id.
std::string cpuinfoOut(const std::vector<std::array<int, 3>>& cpus) {
  std::string out;
  for (const auto& c : cpus) {
    out += std::to_string(c[0]) + "\n" + std::to_string(c[1]) + "\n" + std::to_string(c[2]) + "\n";
  }
  return out;
}

// An empty list gives empty output, which is how the row for a node without CPUs is fed.
std::string lines(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += std::to_string(c) + "\n";
  return out;
}

// Two sockets of two cores with two threads: 0, 1 on socket 0, 2, 3 on socket 1, 4-7 the second
// threads of the same cores in the same order.
const std::vector<std::array<int, 3>> kTwoSocketSMT = {
    {0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}, {4, 0, 0}, {5, 0, 1}, {6, 1, 0}, {7, 1, 1}};

class recordingSink : public log::Sink {
 public:
  void Write(log::Level, const std::string& line) override {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(line);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& g : got) {
      if (g.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// The first call registers the sink, so a test must call this before the code that logs. The
// shared_ptr is allocated and never deleted, which keeps the sink alive to the end of the process;
// lines pile up across calls.
recordingSink& logs() {
  static auto* sink = [] {
    auto s = std::make_shared<recordingSink>();
    log::AddSink(s);
    return new std::shared_ptr<recordingSink>(s);
  }();
  return **sink;
}

TEST(CpuOrderTest, SortsBySocketCoreAndProcessor) {
  testsupport::FakeShell sh;
  sh.Answer(kCpuinfoCmd, cpuinfoOut(kTwoSocketSMT));
  std::vector<cpuIDInfo> sorted = getCPUListBySort(sh, Roots{});
  std::vector<int64_t> order;
  for (const auto& c : sorted) order.push_back(c.processor);
  // Processor 4 has the same socket and core values as 0, so it sorts right behind it, ahead of 1;
  // socket 1 starts only at processor 2.
  EXPECT_EQ(order, (std::vector<int64_t>{0, 4, 1, 5, 2, 6, 3, 7}));
  // Filled by position: the second value (the socket on x86) lands in `core`.
  EXPECT_EQ(sorted[2], (cpuIDInfo{.processor = 1, .physical = 1, .core = 0}));
}

TEST(CpuOrderTest, NodeGroups) {
  struct Row {
    const char* name;
    std::vector<std::array<int, 3>> cpus;
    std::vector<int> nodeCPUs;
    Groups want;
  };
  const Row rows[] = {
      {.name = "2 sockets SMT, node 0 of one node per socket", .cpus = kTwoSocketSMT,
       .nodeCPUs = {0, 1, 4, 5}, .want = {{0, 4}, {1, 5}}},
      {.name = "2 sockets SMT, node 1 of one node per socket", .cpus = kTwoSocketSMT,
       .nodeCPUs = {2, 3, 6, 7}, .want = {{2, 6}, {3, 7}}},
      {.name = "2 sockets SMT, one node for all", .cpus = kTwoSocketSMT,
       .nodeCPUs = {0, 1, 2, 3, 4, 5, 6, 7}, .want = {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
      {.name = "no hyper-threading", .cpus = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}},
       .nodeCPUs = {0, 1, 2}, .want = {{0}, {1}, {2}}},
      {.name = "offline CPU named by numactl", .cpus = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}},
       .nodeCPUs = {2, 3}, .want = {{2}}},
      {.name = "node without CPUs", .cpus = kTwoSocketSMT, .nodeCPUs = {}, .want = {}},
      {.name = "CPUs unknown to cpuinfo", .cpus = kTwoSocketSMT, .nodeCPUs = {9, 10},
       .want = {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::FakeShell sh;
    sh.Answer(kCpuinfoCmd, cpuinfoOut(row.cpus));
    // Each row asks for node 1 whatever its name says; the number only has to agree with the
    // getNodeXCpus call below.
    sh.Answer(nodeCmd(1), lines(row.nodeCPUs));
    EXPECT_EQ(getNodeXCpus(sh, getCPUListBySort(sh, Roots{}), 1), row.want);
  }
}

TEST(CpuOrderTest, ParsesByPosition) {
  struct Row {
    const char* name;
    std::string out;
    std::vector<cpuIDInfo> want;
  };
  const Row rows[] = {
      {.name = "complete groups", .out = "0\n1\n2\n3\n4\n5\n",
       .want = {{.processor = 0, .physical = 2, .core = 1},
                {.processor = 3, .physical = 5, .core = 4}}},
      {.name = "one line beyond a multiple of three", .out = "0\n1\n2\n3\n",
       .want = {{.processor = 0, .physical = 2, .core = 1}}},
      {.name = "two lines beyond a multiple of three", .out = "0\n1\n2\n3\n4\n",
       .want = {{.processor = 0, .physical = 2, .core = 1}}},
      {.name = "no final line end", .out = "0\n1\n2", .want = {{.processor = 0, .physical = 2,
                                                               .core = 1}}},
      {.name = "unreadable values read as 0", .out = "x\n1\n\n", .want = {{.core = 1}}},
      {.name = "empty output", .out = "", .want = {}},
  };
  // For "x\n1\n\n" the third value is the empty line, read as 0, so the group is complete and
  // gives one record with only core set to 1.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseCPUIDs(row.out), row.want);
  }
  // The x is read as 0 and kept, while 7 has no line end and is dropped.
  EXPECT_EQ(parseNodeCPUs("2\n3\nx\n7"), (std::vector<int64_t>{2, 3, 0}))
      << "the piece after the last line end is not a CPU";
}

TEST(CpuOrderTest, FailedCommandsAreLoggedAndTheirOutputUsed) {
  logs();
  testsupport::FakeShell sh;
  // Both processors share one pair, and node 0's output names only 1, so the groups come out as
  // {{1}} though both commands report errors.
  sh.Answer(kCpuinfoCmd, cpuinfoOut({{0, 0, 0}, {1, 0, 0}}), "exit status 2");
  sh.Answer(nodeCmd(0), "1\n", "exit status 3");
  std::vector<cpuIDInfo> sorted = getCPUListBySort(sh, Roots{});
  EXPECT_EQ(sorted.size(), 2u);
  EXPECT_EQ(getNodeXCpus(sh, sorted, 0), (Groups{{1}}));
  EXPECT_TRUE(logs().Has("cat /proc/cpuinfo failed:exit status 2"));
  EXPECT_TRUE(logs().Has("numactl failed:exit status 3"));
}

TEST(CpuOrderTest, HelpersOnTheirOwn) {
  EXPECT_EQ(findXInArr(5, {3, 5, 5}), 1);
  EXPECT_EQ(findXInArr(4, {3, 5}), -1);
  EXPECT_EQ(findXInArr(4, {}), -1);
  EXPECT_EQ(splitCPUListBYSocketAndCore({}), Groups{});
  // Equal pairs that are not adjacent form separate groups: the input is expected sorted.
  EXPECT_EQ(splitCPUListBYSocketAndCore({{.processor = 0, .physical = 1, .core = 0},
                                         {.processor = 1, .physical = 1, .core = 0},
                                         {.processor = 2, .physical = 0, .core = 1},
                                         {.processor = 3, .physical = 1, .core = 0}}),
            (Groups{{0, 1}, {2}, {3}}));
}

}  // namespace
}  // namespace tarvi::plugins::nodeinfo
