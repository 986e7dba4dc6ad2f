/*
 * Feeds the tracker scripted counters and a fixture cgroup tree, then checks what it sets in the
 * source and what it reports back. Tests move the fake's clock and counters by hand, announce a
 * change of holders and compare the results. Order matters: counts set before a record takes a CPU
 * fall into its baseline, later ones are its noise.
 */
#include "noise/tracker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testsupport/fake_noise.h"
#include "testsupport/fixture_tree.h"

namespace tarvi::noise {
namespace {

using fakeSource = testsupport::FakeNoise;

constexpr size_t kOther = NoiseKindIndex(NoiseKind::Other);
constexpr size_t kContainer = NoiseKindIndex(NoiseKind::Container);

// The fake's cgroup map is keyed by inode number. A failed stat gives 0.
uint64_t inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class TrackerTest : public testing::Test {
 protected:
  testsupport::FixtureTree tree;
  fakeSource src;
  std::string cg = tree.Path("cg");
  // Declared last because it is built from the tree, the path and the source above, and keeps a
  // reference to the source.
  Tracker tracker{tree.GetRoots(), {cg + "/*"}, src};
};

TEST_F(TrackerTest, CountersStartWithTheRecord) {
  src.counters[1].switches[kOther] = 7;  // counted for an earlier record
  src.counters[1].nanos[kOther] = 70;
  tracker.HoldersChanged({{1, "c1"}});
  EXPECT_EQ(src.watched, (std::map<uint32_t, kernel::CpuWatch>{{1, {.holder = 1, .since = 1000}}}));

  src.now = 3000;
  src.counters[1].switches[kOther] = 9;
  src.counters[1].switches[kContainer] = 1;
  src.counters[1].running = true;
  src.counters[1].runningKind = NoiseKind::Container;
  src.counters[1].runningSince = 2000;
  Result<std::vector<CpuSince>> r = tracker.SinceRecords();
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(r.Value().size(), 1u);
  const CpuSince& s = r.Value()[0];
  EXPECT_EQ(s.holder, "c1");
  EXPECT_EQ(s.elapsedNs, 2000u);
  // Less the baseline, Other has 9 - 7 = 2 switches and 70 - 70 = 0 ns. Container's task, running
  // since 2000, adds 3000 - 2000 = 1000 ns.
  EXPECT_EQ(s.figures.switches, (std::array<uint64_t, kNoiseKinds>{1, 0, 2, 0}));
  EXPECT_EQ(s.figures.nanos, (std::array<uint64_t, kNoiseKinds>{1000, 0, 0, 0}));

  // The totals keep the earlier record's counts; they never go back, even when the kernel
  // drops the running time an earlier reading had settled.
  src.counters[1].running = false;
  // The fake's own Container time is 0, so the 1000 ns expected below must come from the earlier
  // reading.
  Result<std::vector<CpuTotal>> t = tracker.Totals();
  ASSERT_TRUE(t.Ok());
  ASSERT_EQ(t.Value().size(), 1u);
  EXPECT_EQ(t.Value()[0].figures.switches[kOther], 9u);
  EXPECT_EQ(t.Value()[0].figures.nanos[kContainer], 1000u);
  EXPECT_EQ(t.Value()[0].figures.nanos[kOther], 70u);
}

TEST_F(TrackerTest, FollowsHoldersAndTheirContainerCgroups) {
  tree.Dir("cg/c1");
  tree.Dir("cg/docker-c2.scope");
  tree.Dir("cg/c3");
  tracker.HoldersChanged({{1, "c1"}, {2, "c2"}});
  const uint32_t n1 = src.watched.at(1).holder, n2 = src.watched.at(2).holder;
  EXPECT_NE(n1, n2);
  // c3 has a directory but no record yet, so it is absent; c2 is found although its directory name
  // wraps the ID.
  EXPECT_EQ(src.cgroups, (std::map<uint64_t, uint32_t>{{inode(cg + "/c1"), n1},
                                                      {inode(cg + "/docker-c2.scope"), n2}}));

  // A CPU passing to another record starts afresh; one kept keeps its start.
  src.now = 5000;
  // Set before the handover, these 4 switches join c3's baseline, so its reading below is 0.
  src.counters[2].switches[kOther] = 4;
  tracker.HoldersChanged({{1, "c1"}, {2, "c3"}});
  EXPECT_EQ(src.watched.at(1), (kernel::CpuWatch{.holder = n1, .since = 1000}));
  EXPECT_EQ(src.watched.at(2).since, 5000u);
  EXPECT_EQ(src.cgroups.at(inode(cg + "/c3")), src.watched.at(2).holder);
  EXPECT_FALSE(src.cgroups.contains(inode(cg + "/docker-c2.scope")));
  Result<std::vector<CpuSince>> r = tracker.SinceRecords();
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(r.Value().size(), 2u);
  EXPECT_EQ(r.Value()[1].figures.switches[kOther], 0u);

  // The container step's directories replace the ones found at the change.
  tracker.ContainerCgroupsFound({cg + "/c1"});
  // c3 still holds CPU 2, but its directory is not in the new list and drops out.
  EXPECT_EQ(src.cgroups, (std::map<uint64_t, uint32_t>{{inode(cg + "/c1"), n1}}));

  tracker.HoldersChanged({});
  EXPECT_TRUE(src.watched.empty());
  EXPECT_TRUE(tracker.SinceRecords().Value().empty());
  EXPECT_EQ(tracker.Totals().Value().size(), 2u) << "every CPU isolated since the start";
}

}  // namespace
}  // namespace tarvi::noise
