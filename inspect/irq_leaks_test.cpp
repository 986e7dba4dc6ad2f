#include "inspect/irq_leaks.h"

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::inspect {
namespace {

TEST(IrqLeaksTest, EachWayAnIrqStaysOnAnIsolatedCpu) {
  testsupport::FixtureTree tree;
  struct Row {
    uint32_t irq;
    const char* list;
    const char* effective;  // nullptr: the kernel shows none
    const char* name;
  };
  const Row rows[] = {
      {24, "0,2", "0", "ttyS0"},        // steered and moved: not listed
      {25, "0-2", "1", "eth0-rx"},       // not steered yet
      {26, "0,2", "1", "eth0-tx"},       // steered, moves when it next fires
      {36, "0-3", "1", "virtio1-req.0"}, // refused by the kernel
      {40, "1", nullptr, "timer"},       // isolated CPUs only, no effective file
  };
  for (const Row& r : rows) {
    const std::string dir = "proc/irq/" + std::to_string(r.irq);
    tree.File(dir + "/smp_affinity_list", std::string(r.list) + "\n");
    if (r.effective != nullptr) tree.File(dir + "/effective_affinity_list", std::string(r.effective) + "\n");
    tree.Dir(dir + "/" + r.name);
  }
  inspect::SteerState steering{.cpus = cpus::cpuSet::Of({1}), .unmovable = {36}};
  EXPECT_EQ(FindIrqLeaks(tree.GetRoots(), cpus::cpuSet::Of({1}), steering),
            (std::vector<IrqLeak>{
                {.irq = 25, .names = "eth0-rx", .cpus = {1}, .state = IrqState::Unsteered},
                {.irq = 26, .names = "eth0-tx", .cpus = {1}, .state = IrqState::Pending},
                {.irq = 36, .names = "virtio1-req.0", .cpus = {1}, .state = IrqState::Unmovable},
                {.irq = 40, .names = "timer", .cpus = {1}, .state = IrqState::IsolatedOnly},
            }));
  EXPECT_TRUE(FindIrqLeaks(tree.GetRoots(), cpus::cpuSet::Of({}), steering).empty());
}

}  // namespace
}  // namespace tarvi::inspect
