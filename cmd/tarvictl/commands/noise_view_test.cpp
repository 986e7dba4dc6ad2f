/*
 * Checks the shares and switch counts of SinceRecords and Interval on five CPUs, one case each,
 * then the rounding of ShareText. Both functions get the same later reading, so the two expected
 * tables differ just for CPU 1, the one whose record continues with figures to subtract.
 */
#include "cmd/tarvictl/commands/noise_view.h"

#include <gtest/gtest.h>

namespace tarvi::tarvictl::commands {
namespace {

client::CpuNoise reading(uint32_t cpu, const char* id, uint64_t elapsed, uint64_t held,
                         std::array<uint64_t, kNoiseKinds> switches) {
  // The holder's time goes into slot 0, which must be the Container kind, as the share is computed
  // from that slot.
  return {.cpu = cpu, .containerId = id, .elapsedNs = elapsed, .switches = switches,
          .nanos = {held, 0, 0, 0}};
}

TEST(NoiseView, SharesAndSwitchesSinceTheRecordAndOverAnInterval) {
  const std::vector<client::CpuNoise> before = {
      reading(1, "c1", 1000, 900, {5, 2, 1, 0}),
      reading(2, "c2", 1000, 1000, {1, 0, 0, 0}),
      reading(3, "c3", 5000, 0, {0, 0, 0, 0}),
  };
  const std::vector<client::CpuNoise> now = {
      reading(1, "c1", 3000, 2895, {9, 3, 1, 2}),
      reading(2, "c9", 500, 250, {2, 0, 1, 0}),    // another record took it meanwhile
      reading(3, "c3", 100, 100, {1, 0, 0, 0}),    // made anew under the same name
      reading(4, "c4", 0, 0, {0, 0, 0, 0}),        // just made
      reading(5, "c5", 1000, 1001, {1, 0, 0, 0}),  // settled a hair past the reading
  };
  struct Row {
    const char* name;
    std::map<uint32_t, NoiseCells> got;
    std::map<uint32_t, NoiseCells> want;
  };
  const Row rows[] = {
      {.name = "since the records",
       .got = SinceRecords(now),
       .want = {{1, {.share = 0.965, .switches = {9, 3, 1, 2}}},
                {2, {.share = 0.5, .switches = {2, 0, 1, 0}}},
                {3, {.share = 1, .switches = {1, 0, 0, 0}}},
                {4, {.share = 0, .switches = {0, 0, 0, 0}}},
                {5, {.share = 1, .switches = {1, 0, 0, 0}}}}},
      {.name = "over the interval",
       .got = Interval(before, now),
       .want = {{1, {.share = 0.9975, .switches = {4, 1, 0, 2}}},
                {2, {.share = 0.5, .switches = {2, 0, 1, 0}}},
                {3, {.share = 1, .switches = {1, 0, 0, 0}}},
                {4, {.share = 0, .switches = {0, 0, 0, 0}}},
                {5, {.share = 1, .switches = {1, 0, 0, 0}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The loop below walks want alone, so an extra CPU in got would go unnoticed without this.
    ASSERT_EQ(row.got.size(), row.want.size());
    for (const auto& [cpu, want] : row.want) {
      SCOPED_TRACE(cpu);
      EXPECT_NEAR(row.got.at(cpu).share, want.share, 1e-9);
      EXPECT_EQ(row.got.at(cpu).switches, want.switches);
    }
  }
  // 99.751 rounds up to one decimal.
  EXPECT_EQ(ShareText(0.99751), "99.8%");
  EXPECT_EQ(ShareText(0), "0.0%");
}

}  // namespace
}  // namespace tarvi::tarvictl::commands
