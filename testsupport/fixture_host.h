#pragma once

#include <string>

#include "testsupport/fixture_tree.h"
#include "utils/roots.h"
#include "utils/shell.h"

namespace tarvi::testsupport {

/// A fixture host for the probes: a tree with proc/cpuinfo and the huge-page counters of
/// sys/devices/system/node, and a bin/ directory holding cat, grep, awk and fake lscpu and
/// numactl programs that print captured output. Its shell runs the real /bin/sh with bin/ as
/// the only PATH entry, so a host "without lscpu" simply has no such program.
class FixtureHost {
 public:
  /// A host shaped like testdata/<shape> (cpuinfo, lscpu and numactl files).
  explicit FixtureHost(const std::string& shape);
  /// Replaces the captured output of lscpu or numactl ("" removes the program).
  void Program(const std::string& name, const std::string& output);
  /// Writes node n's counters for 2 MiB (small) or 1 GiB pages.
  void Hugepages(int n, bool small, int count, int free);
  /// Writes the host's /proc/cpuinfo.
  void Cpuinfo(const std::string& text);

  Roots GetRoots() const { return tree.GetRoots(); }
  Shell& GetShell() { return shell; }

 private:
  class pathShell : public Shell {
   public:
    explicit pathShell(std::string bin) : bin(std::move(bin)) {}
    ShellOutput Run(const std::string& command) override;

   private:
    std::string bin;
    RealShell real;
  };

  testsupport::FixtureTree tree;
  pathShell shell;
};

/// A file of testdata/, "" when it is missing.
std::string Testdata(const std::string& rel);

}  // namespace tarvi::testsupport
