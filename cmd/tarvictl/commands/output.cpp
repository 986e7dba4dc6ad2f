/*
 * Holds what the isolation commands share for printing: the choice of text or JSON, ordered CPU
 * lists and names kept to one line.
 */
#include "cmd/tarvictl/commands/output.h"

#include <set>

namespace tarvi::tarvictl::commands {

Option OutputOption(const std::string& doc) {
  return Option{.name = "output",
                .usage = "what to print: text (one line each) or json (" + doc + ")",
                .def = "text",
                .check = [](const std::string& v) {
                  return v == "text" || v == "json" ? Error() : Error("want text or json");
                }};
}

bool WantsJSON(const Invocation& given) { return given.options.at("output") == "json"; }

std::vector<uint32_t> SortedUnique(const std::vector<uint32_t>& cpus) {
  std::set<uint32_t> s(cpus.begin(), cpus.end());
  return {s.begin(), s.end()};
}

std::string Printable(const std::string& comm) {
  std::string out = comm;
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would turn into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace tarvi::tarvictl::commands
