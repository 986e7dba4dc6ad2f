#pragma once

#include "plugins/cpuiso/cpuiso.h"
#include "testsupport/fake_procs.h"

// Test-only: a window on the plugin's internal steps.
namespace tarvi::plugins::cpuiso {

using testsupport::AddProcess;
using testsupport::kUserFlags;
using testsupport::StatLine;

/// Reaches the internal steps of a Cpuiso (declared its friend).
class CpuisoPeer {
 public:
  explicit CpuisoPeer(Cpuiso& c) : c(c) {}
  Error restore() { return c.restore(); }
  void collectIsolation() { c.collectIsolation(); }
  void auditContainers() { c.auditContainers(); }
  Error expelAllProcess() { return c.expelAllProcess(); }
  Error expelNewContainer() { return c.expelNewContainer(); }

 private:
  Cpuiso& c;
};

}  // namespace tarvi::plugins::cpuiso
