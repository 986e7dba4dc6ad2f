/*
 * Converts the interrupt steering state to JSON and back, and decides which paths may appear in
 * it. KindOf classifies a path purely by its text, and ParseSteerState runs it on each saved file
 * name before accepting the entry. ReadSteerState uses the same roots to find the state file and
 * to check the paths inside it, so a state naming files outside those roots is refused.
 */
#include "inspect/steer_state.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::inspect {
namespace {

Error invalidState(const char* why) { return Error::Format("invalid interrupt state: %s", why); }

// The type test must precede get, which throws on a value that is not a string.
Result<cpus::cpuSet> cpusMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return invalidState("a CPU list is missing");
  Result<cpus::cpuSet> c = cpus::ParseCpuList(it->get<std::string>());
  if (!c.Ok()) return invalidState("a CPU list is not one");
  return c;
}

}  // namespace

ValueKind KindOf(const Roots& roots, const std::string& path, uint32_t* irq) {
  // The closing slash stops a sibling directory whose name merely begins the same way from
  // matching.
  const std::string dir = ProcIrqDir(roots) + "/";
  if (path == dir + "default_smp_affinity" || path == WorkqueueCpumask(roots)) {
    return ValueKind::Mask;
  }
  const std::string tail = "/smp_affinity_list";
  // The strict size test leaves at least one character for the number and keeps the suffix offset
  // from wrapping. Without it, the directory followed directly by "smp_affinity_list" could match
  // prefix and suffix by sharing one slash.
  if (path.size() <= dir.size() + tail.size() || path.compare(0, dir.size(), dir) != 0 ||
      path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
    return ValueKind::None;
  }
  const char* first = path.data() + dir.size();
  const char* last = path.data() + path.size() - tail.size();
  uint32_t n;
  // The whole middle part must be digits that fit 32 bits: "36" passes, while "-1", "36/x" and
  // ".." do not. *irq is written only after that.
  auto [p, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || p != last) return ValueKind::None;
  if (irq != nullptr) *irq = n;
  return ValueKind::IrqList;
}

std::string EncodeSteerState(const SteerState& s) {
  nlohmann::json saved = nlohmann::json::array();
  for (const auto& [file, v] : s.saved) {
    // A braced list of pairs that each start with a string becomes a JSON object. The entries
    // follow the map's order, by path.
    saved.push_back({{"file", file}, {"found", cpus::FormatCpuList(v.found)},
                     {"wrote", cpus::FormatCpuList(v.wrote)}});
  }
  nlohmann::json doc = {{"cpus", cpus::FormatCpuList(s.cpus)},
                        {"saved", saved},
                        {"unmovable", std::vector<uint32_t>(s.unmovable.begin(),
                                                            s.unmovable.end())}};
  return EncodeJSON(doc);
}

Result<SteerState> ParseSteerState(const Roots& roots, const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalidState("not a JSON object");
  SteerState s;
  Result<cpus::cpuSet> cpus = cpusMember(doc, "cpus");
  if (!cpus.Ok()) return cpus.Err();
  s.cpus = cpus.TakeValue();
  // Both arrays are required even when they have no elements.
  auto saved = doc.find("saved");
  auto unmovable = doc.find("unmovable");
  if (saved == doc.end() || !saved->is_array() || unmovable == doc.end() ||
      !unmovable->is_array()) {
    return invalidState("saved or unmovable is not an array");
  }
  for (const auto& v : *saved) {
    if (!v.is_object()) return invalidState("a saved value is not an object");
    auto file = v.find("file");
    if (file == v.end() || !file->is_string()) return invalidState("a saved value names no file");
    // The daemon writes these back as root: never anything but the files it steers.
    if (KindOf(roots, file->get<std::string>()) == ValueKind::None) {
      return invalidState("a saved value names a file that is not steered");
    }
    Result<cpus::cpuSet> found = cpusMember(v, "found");
    Result<cpus::cpuSet> wrote = cpusMember(v, "wrote");
    if (!found.Ok()) return found.Err();
    if (!wrote.Ok()) return wrote.Err();
    // Keyed by path, so if a file is named twice the later entry replaces the earlier one.
    s.saved[file->get<std::string>()] = {.found = found.TakeValue(), .wrote = wrote.TakeValue()};
  }
  for (const auto& n : *unmovable) {
    // Without the bound, the cast would turn 4294967296 into IRQ 0.
    if (!n.is_number_unsigned() || n.get<uint64_t>() > UINT32_MAX) {
      return invalidState("an unmovable IRQ is not an IRQ number");
    }
    s.unmovable.insert(static_cast<uint32_t>(n.get<uint64_t>()));
  }
  return s;
}

Result<std::optional<SteerState>> ReadSteerState(const Roots& roots) {
  const std::string path = IrqStateFile(roots);
  // Only ENOENT means that no state was kept; any other access failure is left for ReadFile to
  // report.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<SteerState>();
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return text.Err();
  Result<SteerState> s = ParseSteerState(roots, text.Value());
  if (!s.Ok()) return s.Err().Wrap(path);
  return std::optional<SteerState>(s.TakeValue());
}

}  // namespace tarvi::inspect
