/*
 * Builds a fake host on disk and answers probe commands from it. The constructor fills a
 * FixtureTree with captured text, and the other setters rewrite single files of the same tree, so
 * a test can change the host between two probes. Commands go through the nested shell, which puts
 * the tree's bin/ in PATH before running them.
 */
#include "testsupport/fixture_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvi::testsupport {
namespace {

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "/bin/" + name;
}

}  // namespace

std::string Testdata(const std::string& rel) {
  std::ifstream in(std::string(NODEINFO_TESTDATA) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tree is declared before shell, so its root is known when shell takes the bin/ path. A missing
// capture reads as "", which leaves that program out.
FixtureHost::FixtureHost(const std::string& shape) : shell(tree.Path("bin")) {
  tree.Dir("bin");
  for (const char* tool : {"cat", "grep", "awk"}) {
    std::filesystem::create_symlink(findProgram(tool), tree.Path(std::string("bin/") + tool));
  }
  Cpuinfo(Testdata(shape + "/cpuinfo"));
  Program("lscpu", Testdata(shape + "/lscpu"));
  Program("numactl", Testdata(shape + "/numactl"));
  tree.Dir("sys/devices/system/node");
}

void FixtureHost::Program(const std::string& name, const std::string& output) {
  std::string bin = "bin/" + name;
  std::error_code ec;
  // bin/<name> may be a symlink, as bin/cat is; writing without removing it first would go through
  // the link to the real program.
  std::filesystem::remove(tree.Path(bin), ec);
  if (output.empty()) return;
  tree.File("data/" + name, output);
  // cat is named by absolute path, so the script does not depend on what bin/ holds.
  tree.File(bin, "#!/bin/sh\nexec " + findProgram("cat") + " '" + tree.Path("data/" + name) +
                     "'\n");
  chmod(tree.Path(bin).c_str(), 0755);
}

void FixtureHost::Hugepages(int n, bool small, int count, int free) {
  // Node 0 with small pages gives sys/devices/system/node/node0/hugepages/hugepages-2048kB/.
  std::string dir = "sys/devices/system/node/node" + std::to_string(n) + "/hugepages/hugepages-" +
                    (small ? "2048" : "1048576") + "kB/";
  tree.File(dir + "nr_hugepages", std::to_string(count) + "\n");
  tree.File(dir + "free_hugepages", std::to_string(free) + "\n");
}

void FixtureHost::Cpuinfo(const std::string& text) { tree.File("proc/cpuinfo", text); }

ShellOutput FixtureHost::pathShell::Run(const std::string& command) {
  return real.Run("PATH='" + bin + "'; export PATH; " + command);
}

}  // namespace tarvi::testsupport
