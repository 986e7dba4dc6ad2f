/*
 * Checks JoinPath on empty, rooted and relative bundles, each paired with the path wanted for its
 * config.json.
 */
#include "cmd/tarvigrip/hook_data.h"

#include <gtest/gtest.h>

namespace tarvi::tarvigrip {
namespace {

TEST(HookDataTest, JoinPath) {
  // In "b/../.." the first ".." cancels b and the second has nothing left to cancel, so it stays
  // in the result.
  const std::pair<std::string, std::string> rows[] = {
      {"", "config.json"},       {"/b", "/b/config.json"},
      {"/b/", "/b/config.json"}, {"//b//./c/../", "/b/config.json"},
      {"/..", "/config.json"},   {"b/../..", "../config.json"},
      {".", "config.json"},
  };
  for (const auto& [bundle, want] : rows) {
    SCOPED_TRACE(bundle);
    EXPECT_EQ(JoinPath(bundle, "config.json"), want);
  }
}

}  // namespace
}  // namespace tarvi::tarvigrip
