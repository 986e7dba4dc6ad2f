// The daemon's state file: the store's load, then the isolation plugin's restore from it. The
// file lives in a fixture tree; no real task is touched (the affinity side is a fake).
#include "plugins/cpuiso/cpuiso.h"
#include "plugins/cpuiso/cpuiso_peer.h"
#include "store/storage.h"
#include "testsupport/fake_affinity.h"
#include "testsupport/fixture_tree.h"
#include "tests/fuzz/fuzz_support.h"
#include "utils/roots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvi;
  fuzz::QuietDebugLog();
  static testsupport::FixtureTree* tree = new testsupport::FixtureTree();
  const Roots roots = tree->GetRoots();
  tree->File("run/tarvicd/runtime.json", fuzz::Text(data, size));
  store::Storage storage(roots);
  if (Error err = storage.Init(); err) return 0;
  testsupport::FakeAffinity ops;
  plugins::cpuiso::Cpuiso plugin({.roots = roots, .ops = &ops, .storage = &storage});
  Error err = plugins::cpuiso::CpuisoPeer(plugin).restore();
  (void)err;
  (void)plugin.GetCPUIsolationInfo();
  return 0;
}
