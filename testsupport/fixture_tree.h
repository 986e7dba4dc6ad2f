#pragma once

#include <string>

#include "utils/roots.h"

namespace tarvi::testsupport {

/// A temporary directory tree built in code; removed with everything in it on destruction.
class FixtureTree {
 public:
  FixtureTree();
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  /// Absolute path of `rel` inside the tree.
  std::string Path(const std::string& rel = "") const;
  /// Writes a file (parents created); aborts the test program on failure.
  void File(const std::string& rel, const std::string& text) const;
  /// Creates a directory and its parents.
  void Dir(const std::string& rel) const;
  /// Reads a file of the tree; "" when it cannot be read.
  std::string Read(const std::string& rel) const;
  /// Roots whose proc, sys and run lie in the tree ("<tree>/proc" ...).
  Roots GetRoots() const;

 private:
  std::string root_;
};

}  // namespace tarvi::testsupport
