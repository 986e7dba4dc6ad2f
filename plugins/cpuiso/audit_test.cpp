/*
 * Checks how the audit gets from a runtime's state directory to the CPUs a container asked for,
 * over files laid out in a fixture tree. The first test feeds state texts straight to
 * BundleFromState; the other two build state directories that point at bundles and run
 * FindUnisolated over them. Each state file has to name its bundle's real path inside the tree, as
 * that is the link to the configuration. The last test hands one AuditCache to successive calls,
 * so its steps depend on their order.
 */
#include "plugins/cpuiso/audit.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/fixture_tree.h"

namespace tarvi::plugins::cpuiso {
namespace {

TEST(AuditTest, BundleFromState) {
  struct Row {
    std::string text;
    std::string want;
  };
  // A row without a want expects the empty string: labels with no bundle entry, labels that are a
  // plain string instead of an array, and text that does not parse all name no bundle.
  const Row rows[] = {
      {.text = R"({"id":"a","config":{"labels":["x=y","bundle=/b/a"]}})", .want = "/b/a"},
      {.text = R"({"id":"a","bundle":"/b/c"})", .want = "/b/c"},
      {.text = R"({"config":{"labels":["x=y"]}})"},
      {.text = R"({"config":{"labels":"bundle=/b"}})"},
      {.text = "not json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(BundleFromState(row.text), row.want);
  }
}

// A prestart entry that runs the hook, as the engines write it.
const std::string kHooked = R"("hooks":{"prestart":[{"path":"/usr/bin/tarvigrip","args":)"
                            R"(["tarvigrip","--state","prestart"]}]})";

TEST(AuditTest, FindUnisolated) {
  testsupport::FixtureTree tree;
  const std::string runc = tree.Path("run/runc");
  const std::string crun = tree.Path("run/crun");
  // One container per row: where its state is, what its configuration says, and the options
  // file of a runc shim when it has one.
  struct Container {
    std::string root, id, stateFile, config, options;
  };
  // Shared by "asks" and "held" under run/runc, so that only the answer of the held callback
  // separates the two.
  const std::string asks = R"({"process":{"env":["ISOLATION_CORES=2-3"]},)" + kHooked + "}";
  // Three rows share this request without hooks: "no-hook" and "plain-shim" must be left out,
  // while "wrapped" is reported through the binary_name in its options file alone.
  const std::string unhooked = R"({"process":{"env":["ISOLATION_CORES=5"]}})";
  // Some rows are left out for less obvious reasons: "quiet" carries the hook but asks for
  // nothing, "sandbox" asks for 4 but is annotated as a pod sandbox, and "other-hooks" names
  // tarvigrip only under poststop, which does not count. "runtime-stage" is reported through its
  // args, although its path is /opt/hook.
  const Container containers[] = {
      {.root = "run/runc", .id = "asks", .stateFile = "state.json", .config = asks},
      {.root = "run/runc", .id = "held", .stateFile = "state.json", .config = asks},
      {.root = "run/runc",
       .id = "quiet",
       .stateFile = "state.json",
       .config = R"({"process":{"env":["PATH=/bin"]},)" + kHooked + "}"},
      {.root = "run/crun",
       .id = "pod",
       .stateFile = "status",
       .config = R"({"annotations":{"tarvic.io/isolation-cores":"cpuset"},)" + kHooked + "}"},
      {.root = "run/crun",
       .id = "sandbox",
       .stateFile = "status",
       .config = R"({"annotations":{"tarvic.io/isolation-cores":"4",)"
                 R"("io.kubernetes.cri.container-type":"sandbox"},)" +
                 kHooked + "}"},
      {.root = "run/crun",
       .id = "asks",
       .stateFile = "status",
       .config = R"({"process":{"env":["ISOLATION_CORES=9"]},)" + kHooked + "}"},
      {.root = "run/runc", .id = "no-config", .stateFile = "state.json"},
      // Asking without the hook is asking nobody.
      {.root = "run/runc", .id = "no-hook", .stateFile = "state.json", .config = unhooked},
      {.root = "run/runc",
       .id = "other-hooks",
       .stateFile = "state.json",
       .config = R"({"process":{"env":["ISOLATION_CORES=5"]},"hooks":{"prestart":)"
                 R"([{"path":"/usr/bin/nvidia-hook"}],"poststop":[{"path":"/x/tarvigrip"}]}})"},
      {.root = "run/runc",
       .id = "runtime-stage",
       .stateFile = "state.json",
       .config = R"({"process":{"env":["ISOLATION_CORES=6"]},"hooks":{"createRuntime":)"
                 R"([{"path":"/opt/hook","args":["/opt/tarvic/tarvigrip"]}]}})"},
      {.root = "run/runc",
       .id = "wrapped",
       .stateFile = "state.json",
       .config = unhooked,
       .options = R"({"binary_name":"/usr/bin/tarvic-runtime","root":"/run/containerd/runc"})"},
      {.root = "run/runc",
       .id = "plain-shim",
       .stateFile = "state.json",
       .config = unhooked,
       .options = R"({"binary_name":"runc"})"},
  };
  for (const Container& c : containers) {
    // substr(4) cuts "run/", so the two containers called "asks" get bundles/runc-asks and
    // bundles/crun-asks and do not share a configuration.
    const std::string bundle = "bundles/" + c.root.substr(4) + "-" + c.id;
    tree.Dir(bundle);
    // An empty config means that no file is written, which is how "no-config" gets a bundle that
    // exists but cannot be read.
    if (!c.config.empty()) tree.File(bundle + "/config.json", c.config);
    if (!c.options.empty()) tree.File(bundle + "/options.json", c.options);
    const std::string dir = tree.Path(bundle);
    tree.File(c.root + "/" + c.id + "/" + c.stateFile,
              c.stateFile == "status" ? R"({"bundle":")" + dir + R"("})"
                                      : R"({"config":{"labels":["bundle=)" + dir + R"("]}})");
  }
  // A state directory without a state file must be skipped and leave the other results as they
  // are.
  tree.Dir("run/runc/no-state");

  // run/missing is not created: a root that does not exist must add nothing rather than end the
  // search.
  std::vector<Unisolated> got = FindUnisolated(
      {runc, crun, tree.Path("run/missing")}, [](const std::string& id) { return id == "held"; });
  // The first root's "asks" wins over the second's.
  EXPECT_EQ(got, (std::vector<Unisolated>{{.id = "asks", .asked = "2-3"},
                                          {.id = "pod", .asked = "cpuset"},
                                          {.id = "runtime-stage", .asked = "6"},
                                          {.id = "wrapped", .asked = "5"}}));
}

// A configuration is read once per state directory; a directory made anew under the same ID is
// read again, and a container that went is forgotten.
TEST(AuditTest, CacheReadsEachStateDirectoryOnce) {
  testsupport::FixtureTree tree;
  const std::string root = tree.Path("run/runc");
  auto start = [&](const std::string& id, const std::string& env) {
    tree.File("bundles/" + id + "/config.json",
              R"({"process":{"env":[")" + env + R"("]},)" + kHooked + "}");
    tree.File("run/runc/" + id + "/state.json",
              R"({"config":{"labels":["bundle=)" + tree.Path("bundles/" + id) + R"("]}})");
  };
  // No container holds a record here, so whatever asks is reported and the results differ only by
  // what was read or remembered.
  auto none = [](const std::string&) { return false; };
  start("a", "ISOLATION_CORES=2");
  AuditCache cache;
  EXPECT_EQ(FindUnisolated({root}, none, &cache),
            (std::vector<Unisolated>{{.id = "a", .asked = "2"}}));
  // The same directory: what was read stands.
  tree.File("bundles/a/config.json",
            R"({"process":{"env":["ISOLATION_CORES=3"]},)" + kHooked + "}");
  // Only the bundle's file changed, not the state directory, so the answer stays 2 although the
  // file now says 3. The old value is the proof that no second read took place.
  EXPECT_EQ(FindUnisolated({root}, none, &cache),
            (std::vector<Unisolated>{{.id = "a", .asked = "2"}}));
  // A new container under the same ID: its own state directory, read again.
  std::filesystem::remove_all(tree.Path("run/runc/a"));
  // A file system may hand the same inode number to the new directory, which is why the cache
  // compares the change time as well.
  start("a", "ISOLATION_CORES=4");
  EXPECT_EQ(FindUnisolated({root}, none, &cache),
            (std::vector<Unisolated>{{.id = "a", .asked = "4"}}));
  std::filesystem::remove_all(tree.Path("run/runc/a"));
  EXPECT_EQ(FindUnisolated({root}, none, &cache), std::vector<Unisolated>{});
  // The empty result above would also come from a cache that kept its entry; without this check,
  // entries of containers long gone could pile up unnoticed.
  EXPECT_TRUE(cache.byDir.empty());
}

}  // namespace
}  // namespace tarvi::plugins::cpuiso
