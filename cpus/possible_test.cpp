/*
 * Runs PossibleCpuIds and CheckCpuLimit on the same fixture file, so each row shows both the count
 * or error and whether the limit check lets it through.
 */
#include "cpus/possible.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testsupport/fixture_tree.h"

namespace tarvi::cpus {
namespace {

using testsupport::FixtureTree;

TEST(PossibleCpusTest, CountsAndLimit) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no possible file
    std::string wantIds;              // the count, or the error with <f> for the file's path
    std::string wantLimit;            // CheckCpuLimit's error
  };
  // The limit lies between two rows: "0-1023" gives 1024 ids, which still fit, and "0-1024" gives
  // 1025, the first count refused. "0-3,4095" names five CPUs but counts as 4096, since the
  // highest number decides.
  const Row rows[] = {
      {.name = "one cpu", .file = "0\n", .wantIds = "1"},
      {.name = "four", .file = "0-3\n", .wantIds = "4"},
      {.name = "a gap counts up to the highest", .file = "0-3,8\n", .wantIds = "9"},
      {.name = "exactly what a mask holds", .file = "0-1023\n", .wantIds = "1024"},
      {.name = "one beyond",
       .file = "0-1024\n",
       .wantIds = "1025",
       .wantLimit = "the kernel has 1025 possible cpus; tarvicd handles at most 1024"},
      {.name = "possible_cpus=2048",
       .file = "0-2047\n",
       .wantIds = "2048",
       .wantLimit = "the kernel has 2048 possible cpus; tarvicd handles at most 1024"},
      {.name = "the highest alone beyond",
       .file = "0-3,4095\n",
       .wantIds = "4096",
       .wantLimit = "the kernel has 4096 possible cpus; tarvicd handles at most 1024"},
      // Whatever cannot be read passes the check: the affinity calls tell then.
      {.name = "empty", .file = "\n", .wantIds = "invalid cpu list: "},
      {.name = "garbage", .file = "0-x\n", .wantIds = "invalid cpu list: 0-x"},
      {.name = "reversed", .file = "3-0\n", .wantIds = "invalid cpu list: 3-0"},
      {.name = "missing", .wantIds = "open <f>: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureTree tree;
    // Made for every row, so in the "missing" row only the file itself is absent.
    tree.Dir("sys/devices/system/cpu");
    if (row.file) tree.File("sys/devices/system/cpu/possible", *row.file);
    Result<uint32_t> ids = PossibleCpuIds(tree.GetRoots());
    std::string want = row.wantIds;
    // The fixture's path is known only once the tree exists, so the three characters of the
    // placeholder are replaced here.
    if (size_t p = want.find("<f>"); p != std::string::npos) {
      want.replace(p, 3, tree.Path("sys/devices/system/cpu/possible"));
    }
    // Count and error message are both compared as text, so one field covers success and failure.
    EXPECT_EQ(ids.Ok() ? std::to_string(ids.Value()) : ids.Err().Message(), want);
    // Rows without wantLimit expect an empty message, including those where the first call failed.
    EXPECT_EQ(CheckCpuLimit(tree.GetRoots(), "tarvicd").Message(), row.wantLimit);
  }
}

}  // namespace
}  // namespace tarvi::cpus
