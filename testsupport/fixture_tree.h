#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  /// Makes the directory `rel` (created) answer `magic` as its file system type through the
  /// fsType of GetRoots(), as if such a file system were mounted there; also for roots taken
  /// earlier. Thread-safe.
  void Mount(const std::string& rel, uint64_t magic) const;
  /// Roots whose proc, sys and run lie in the tree ("<tree>/proc" ...); fsType answers what
  /// Mount set for a path, and statfs for any other.
  Roots GetRoots() const;

 private:
  struct MountTable {
    std::mutex mu;
    std::map<std::string, uint64_t> types;  // absolute path -> file system type
  };

  std::string root_;
  std::shared_ptr<MountTable> mounts_ = std::make_shared<MountTable>();
};

}  // namespace tarvi::testsupport
