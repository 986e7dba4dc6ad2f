/*
 * Runs Steering on a fixture tree and checks the values left in the files, the saved state, the
 * counts and the log. Host builds the tree, and its FakeWriter passes each write on to the fixture
 * file unless the path is listed in `refuse`. A typical test calls Steer with one or more CPU
 * sets, then with the empty set, and compares the files with kAsFound. Changes by others are
 * played by writing to the tree directly, past the writer.
 */
#include "irq/steering.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "inspect/irq_table.h"
#include "inspect/steer_state.h"
#include "testsupport/fixture_tree.h"
#include "testsupport/log_capture.h"

namespace tarvi::irq {
namespace {

using testsupport::FixtureTree;
using testsupport::LogCapture;

// Writes into the fixture tree as the kernel would take a value, except for the files told to
// fail, which are refused with their errno and left as they are. Records every write.
class FakeWriter final : public ValueWriter {
 public:
  int Write(const std::string& path, const std::string& text) override {
    // Recorded before the refusal check, so an empty `writes` proves that no write was even tried.
    writes.push_back(path + "=" + text);
    if (auto it = refuse.find(path); it != refuse.end()) return it->second;
    return real.Write(path, text);
  }
  std::map<std::string, int> refuse;
  std::vector<std::string> writes;

 private:
  SystemValueWriter real;
};

// A host with four CPUs: IRQs 24 (0-3), 25 (only CPU 1), 26 (0,2) and 36, the default
// affinity and the workqueue mask on every CPU.
struct Host {
  FixtureTree tree;
  // Initialised from `tree`, so it must stay declared after it.
  Roots roots = tree.GetRoots();
  FakeWriter writer;

  Host() {
    tree.Dir("run/tarvicd");
    irq(24, "0-3");
    irq(25, "1");
    irq(26, "0,2");
    irq(36, "0-3");
    // The mask "f" has bits 0 to 3 set, the same CPUs as the list "0-3".
    tree.File("proc/irq/default_smp_affinity", "f\n");
    tree.File("sys/devices/virtual/workqueue/cpumask", "f\n");
  }
  void irq(uint32_t n, const std::string& cpus) const {
    tree.File("proc/irq/" + std::to_string(n) + "/smp_affinity_list", cpus + "\n");
  }
  // The same path Steering uses for the IRQ, so it fits as a key of `refuse` and of the saved
  // values.
  std::string path(uint32_t n) const { return inspect::AffinityListFile(roots, n); }
  // Every value as a list: the four IRQs, then the default affinity and the workqueue mask.
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (uint32_t n : {24, 25, 26, 36}) out.push_back(cpus::FormatCpuList(inspect::ReadAffinity(roots, n).Value()));
    for (const char* f : {"proc/irq/default_smp_affinity", "sys/devices/virtual/workqueue/cpumask"}) {
      out.push_back(cpus::FormatCpuList(cpus::ParseCpuMask(tree.Read(f)).Value()));
    }
    return out;
  }
  // Relies on Read giving an empty string when the file does not exist.
  bool stateFile() const { return !tree.Read("run/tarvicd/irq.json").empty(); }
};

// What values() returns for an untouched Host, in the same order.
const std::vector<std::string> kAsFound = {"0-3", "1", "0,2", "0-3", "0-3", "0-3"};

TEST(SteeringTest, SteersOffAndGivesBackExactly) {
  Host h;
  Steering s(h.roots, h.writer);
  // The two are IRQs 24 and 36; the default affinity and the workqueue mask change as well but are
  // not counted.
  EXPECT_EQ(s.Steer(cpus::cpuSet::Of({1})), (SteerCounts{.steered = 2}));
  // 25 has no other CPU and 26 never had CPU 1: both untouched.
  EXPECT_EQ(h.values(), (std::vector<std::string>{"0,2-3", "1", "0,2", "0,2-3", "0,2-3", "0,2-3"}));
  // Clearing bit 1 of f (1111) leaves d (1101). There is no newline because the value is written
  // without one.
  EXPECT_EQ(h.tree.Read("proc/irq/default_smp_affinity"), "d");
  // One write each for IRQs 24 and 36, the default affinity and the workqueue mask.
  EXPECT_EQ(h.writer.writes.size(), 4u);
  Result<std::optional<inspect::SteerState>> saved = inspect::ReadSteerState(h.roots);
  ASSERT_TRUE(saved.Ok() && saved.Value());
  EXPECT_EQ(saved.Value()->cpus, cpus::cpuSet::Of({1}));
  EXPECT_EQ(saved.Value()->saved.at(h.path(24)), (inspect::SavedValue{.found = cpus::cpuSet::Of({0, 1, 2, 3}), .wrote = cpus::cpuSet::Of({0, 2, 3})}));

  // A pass with nothing new writes nothing.
  h.writer.writes.clear();
  // The found 0-3 without CPU 1 is 0,2-3, which the file already holds, so nothing is planned.
  s.Steer(cpus::cpuSet::Of({1}));
  EXPECT_TRUE(h.writer.writes.empty());

  EXPECT_EQ(s.Steer(cpus::cpuSet{}), SteerCounts{});
  EXPECT_EQ(h.values(), kAsFound);
  EXPECT_FALSE(h.stateFile());
}

TEST(SteeringTest, OverlappingRecordsGiveBackOnlyWhatNoneHolds) {
  // The plugin passes the union of every record's CPUs: {1,2} and {2,3}, then {2,3} alone.
  Host h;
  Steering s(h.roots, h.writer);
  s.Steer(cpus::cpuSet::Of({1, 2, 3}));
  // IRQ 24 was found at 0-3, and only CPU 0 is outside the set.
  EXPECT_EQ(h.values()[0], "0");
  s.Steer(cpus::cpuSet::Of({2, 3}));
  // CPU 1 returns wherever it was found: 0-3 without 2 and 3 is 0-1. IRQ 26 was found at 0,2 and
  // stays on 0.
  EXPECT_EQ(h.values(), (std::vector<std::string>{"0-1", "1", "0", "0-1", "0-1", "0-1"}));
  s.Steer(cpus::cpuSet::Of({2}));
  // CPU 3 comes back although the last value written was 0-1, because each step starts from the
  // found 0-3.
  EXPECT_EQ(h.values()[0], "0-1,3");
  s.Steer(cpus::cpuSet{});
  EXPECT_EQ(h.values(), kAsFound);
  EXPECT_FALSE(h.stateFile());
}

TEST(SteeringTest, ManagedIrqIsUnmovableOnceAndNotAnError) {
  // Both errnos count as the kernel managing the IRQ, so each gets a fresh Host.
  for (int err : {EPERM, EIO}) {
    SCOPED_TRACE(err);
    Host h;
    h.writer.refuse[h.path(36)] = err;
    LogCapture logs(log::Level::Info);
    Steering s(h.roots, h.writer);
    // Only IRQ 24 counts as steered; the record of 36 is dropped when its write is refused.
    EXPECT_EQ(s.Steer(cpus::cpuSet::Of({1})), (SteerCounts{.steered = 1, .unmovable = 1}));
    EXPECT_EQ(h.values()[3], "0-3");
    h.writer.writes.clear();
    s.Steer(cpus::cpuSet::Of({1}));
    // Not tried again, and said once, at info level.
    EXPECT_TRUE(h.writer.writes.empty());
    const std::string text = logs.Text();
    const std::string line = "irq 36 is unmovable: the kernel manages its affinity";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    // The first and the last occurrence are the same one, so the line was logged exactly once.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_EQ(text.find("level=warning"), std::string::npos) << text;
    EXPECT_EQ(inspect::ReadSteerState(h.roots).Value()->unmovable, std::set<uint32_t>{36});
    // IRQ 36 has no saved value, so giving back does not write to it and meets no refusal.
    s.Steer(cpus::cpuSet{});
    EXPECT_EQ(h.values(), kAsFound);
  }
}

TEST(SteeringTest, ValueSomebodyElseChangedIsLeftAlone) {
  Host h;
  LogCapture logs(log::Level::Info);
  Steering s(h.roots, h.writer);
  s.Steer(cpus::cpuSet::Of({1}));
  // The file no longer holds the 0,2-3 that was written, which marks it as someone else's.
  h.irq(24, "3");
  s.Steer(cpus::cpuSet{});
  // Only IRQ 24 keeps the foreign value; IRQ 36 and both masks return to what was found.
  EXPECT_EQ(h.values(), (std::vector<std::string>{"3", "1", "0,2", "0-3", "0-3", "0-3"}));
  EXPECT_NE(logs.Text().find(h.path(24) + " was changed by someone else since it was steered "
                                          "(now 3); left as it is"),
            std::string::npos)
      << logs.Text();
}

TEST(SteeringTest, ValueMovedBackIsSteeredAgainAndItsNewValueGivenBack) {
  Host h;
  Steering s(h.roots, h.writer);
  s.Steer(cpus::cpuSet::Of({1}));
  h.irq(24, "1-2");  // someone (irqbalance, an operator) puts CPU 1 back
  // The set is the same as before, yet the files are read again. 1-2 differs from the written
  // 0,2-3, so it becomes the new found value, and without CPU 1 it gives 2.
  s.Steer(cpus::cpuSet::Of({1}));
  EXPECT_EQ(h.values()[0], "2");
  s.Steer(cpus::cpuSet{});
  // The newer value is given back, not the 0-3 found at first.
  EXPECT_EQ(h.values()[0], "1-2");
}

TEST(SteeringTest, RestartTakesOverTheSavedValues) {
  struct Row {
    const char* name;
    cpus::cpuSet atRestart;  // the CPUs the restored records hold
  };
  const Row rows[] = {{.name = "no record left", .atRestart = {}},
                      {.name = "records still hold the cpu", .atRestart = cpus::cpuSet::Of({1})}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Host h;
    {
      // Steering gives nothing back when destroyed, so leaving this scope keeps the steered files
      // and the state file as a crash would.
      Steering crashed(h.roots, h.writer);
      crashed.Steer(cpus::cpuSet::Of({1}));
    }
    h.writer.writes.clear();
    Steering s(h.roots, h.writer);
    // The first Steer loads the saved state before it acts, so an empty set restores at once what
    // the earlier object steered.
    s.Steer(row.atRestart);
    if (!row.atRestart.Empty()) {
      EXPECT_TRUE(h.writer.writes.empty());  // already steered
      // IRQs 24 and 36, counted from the loaded records without a single write.
      EXPECT_EQ(s.Counts().steered, 2u);
      s.Steer(cpus::cpuSet{});
    }
    EXPECT_EQ(h.values(), kAsFound);
    EXPECT_FALSE(h.stateFile());
  }
}

TEST(SteeringTest, NothingIsChangedThatCouldNotBeSaved) {
  Host h;
  h.tree.Dir("run/tarvicd/irq.json");  // a directory: every save fails
  Steering s(h.roots, h.writer);
  // The plan is undone when saving fails, so no IRQ counts as steered.
  EXPECT_EQ(s.Steer(cpus::cpuSet::Of({1})), SteerCounts{});
  EXPECT_TRUE(h.writer.writes.empty());
  EXPECT_EQ(h.values(), kAsFound);
}

TEST(SteeringTest, SavedStateFileOnlyNamesSteeredFiles) {
  Host h;
  struct Row {
    const char* name;
    std::string text;
    bool wantErr;
  };
  // The valid row needs the path as this fixture tree spells it, since a file outside the steered
  // ones is rejected.
  const std::string irq24 = h.path(24);
  const Row rows[] = {
      {.name = "valid",
       .text = R"({"cpus":"1","saved":[{"file":")" + irq24 +
               R"(","found":"0-3","wrote":"0,2-3"}],"unmovable":[36]})",
       .wantErr = false},
      {.name = "a file not steered",
       .text = R"({"cpus":"1","saved":[{"file":"/etc/passwd","found":"0","wrote":"0"}],"unmovable":[]})",
       .wantErr = true},
      {.name = "not json", .text = "{", .wantErr = true},
      {.name = "bad cpu list",
       .text = R"({"cpus":"x","saved":[],"unmovable":[]})",
       .wantErr = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<inspect::SteerState> got = inspect::ParseSteerState(h.roots, row.text);
    EXPECT_EQ(got.Ok(), !row.wantErr);
    if (got.Ok()) {
      // Steering takes the re-encoded state for the file's text, so parsing and encoding must
      // reproduce it exactly. The valid row is therefore written in the encoder's own key order
      // and spacing.
      EXPECT_EQ(inspect::EncodeSteerState(got.Value()), row.text);
    }
  }
}

}  // namespace
}  // namespace tarvi::irq
