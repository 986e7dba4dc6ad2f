/*
 * Creates a uniquely named temporary directory, writes and reads files in it by relative path, and
 * removes it on destruction. File system types are simulated: Mount records a number for a path in
 * a shared table, and the fsType function handed out by GetRoots looks there before asking the
 * real system.
 */
#include "testsupport/fixture_tree.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvi::testsupport {

FixtureTree::FixtureTree() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so tmpl holds the
  // final name afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvi-fixture-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  root_ = tmpl;
}

FixtureTree::~FixtureTree() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string FixtureTree::Path(const std::string& rel) const {
  return rel.empty() ? root_ : root_ + "/" + rel;
}

void FixtureTree::File(const std::string& rel, const std::string& text) const {
  std::filesystem::path p(Path(rel));
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    fprintf(stderr, "fixture: cannot write %s\n", p.c_str());
    abort();
  }
}

void FixtureTree::Dir(const std::string& rel) const {
  std::error_code ec;
  std::filesystem::create_directories(Path(rel), ec);
}

std::string FixtureTree::Read(const std::string& rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FixtureTree::Mount(const std::string& rel, uint64_t magic) const {
  Dir(rel);
  std::lock_guard<std::mutex> g(mounts_->mu);
  mounts_->types[Path(rel)] = magic;
}

Roots FixtureTree::GetRoots() const {
  // The lambda keeps its own reference to the table, so fsType sees later Mount calls and stays
  // callable after the tree is gone.
  std::shared_ptr<MountTable> m = mounts_;
  return Roots{.proc = Path("proc"),
               .sys = Path("sys"),
               .run = Path("run"),
               .fsType = [m](const std::string& path) -> Result<uint64_t> {
                 {
                   std::lock_guard<std::mutex> g(m->mu);
                   // Paths are compared as exact text: a directory below a mounted one does not
                   // inherit its type.
                   auto it = m->types.find(path);
                   if (it != m->types.end()) return it->second;
                 }
                 return StatfsType(path);
               }};
}

}  // namespace tarvi::testsupport
