#include "utils/owners.h"

#include <cctype>

namespace tarvi {
namespace {

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `name` holds `id` as a word of its own: "c1" names "c1" and "x-c1.scope", not "c12".
bool holdsWord(std::string_view name, std::string_view id) {
  for (size_t at = name.find(id); at != std::string_view::npos; at = name.find(id, at + 1)) {
    size_t end = at + id.size();
    if ((at == 0 || !alnum(name[at - 1])) && (end == name.size() || !alnum(name[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string OwnerOf(std::string_view dir, const std::vector<std::string>& ids) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  size_t slash = dir.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
  std::string best;
  for (const std::string& id : ids) {
    if (!id.empty() && id.size() > best.size() && holdsWord(name, id)) best = id;
  }
  return best;
}

}  // namespace tarvi
