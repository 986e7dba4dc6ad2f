/*
 * Turns the daemon's memory of narrowed masks into compact JSON and back, and counts the tasks
 * still waiting for their old masks. Writing gathers tasks with equal masks and flags into groups;
 * reading unfolds each group into one entry per task, so the task order may change on a round
 * trip. ReadOwnMasksFile loads the text and ParseOwnMasks checks it piece by piece. The first bad
 * value ends the parse with an error, so a caller gets a whole state or none.
 */
#include "inspect/own_masks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include <nlohmann/json.hpp>

#include "cpus/cpu_list.h"
#include "utils/sys_error.h"

namespace tarvi::inspect {
namespace {

Error invalidMemory(const char* why) { return Error::Format("invalid mask memory: %s", why); }

// The type is tested before get, which throws on a value that is not a string. The list parser's
// own error gives way to a fixed reason.
Result<cpus::cpuSet> listMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return invalidMemory("a CPU list is missing");
  Result<cpus::cpuSet> c = cpus::ParseCpuList(it->get<std::string>());
  if (!c.Ok()) return invalidMemory("a CPU list is not one");
  return c;
}

// The JSON parser marks only non-negative integers as unsigned, so true, 1.0 and -1 are refused
// just as 2 is. A refusal leaves *out as it was.
bool flagMember(const nlohmann::json& v, bool* out) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 1) return false;
  *out = v.get<uint64_t>() == 1;
  return true;
}

// Pairs of a task id and a start time, flattened into one array.
template <typename Fn>
Error readIds(const nlohmann::json& ids, Fn&& fn) {
  // With an odd length, ids[i + 1] would run past the end. [10,7,11,8] becomes fn(10, 7), then
  // fn(11, 8).
  if (!ids.is_array() || ids.size() % 2 != 0) return invalidMemory("ids are not pairs");
  for (size_t i = 0; i < ids.size(); i += 2) {
    const nlohmann::json& tid = ids[i];
    const nlohmann::json& start = ids[i + 1];
    // The upper bound keeps the cast to pid_t below from changing the id.
    if (!tid.is_number_unsigned() || tid.get<uint64_t>() == 0 || tid.get<uint64_t>() > INT32_MAX ||
        !start.is_number_unsigned()) {
      return invalidMemory("a task id or start time is not one");
    }
    fn(static_cast<pid_t>(tid.get<uint64_t>()), start.get<uint64_t>());
  }
  return {};
}

// `out` must already hold the opening bracket: back() needs a character, and '[' there means that
// this pair is the first and takes no comma.
void appendPair(std::string& out, pid_t tid, uint64_t start) {
  if (out.back() != '[') out += ',';
  out += std::to_string(tid);
  out += ',';
  out += std::to_string(start);
}

}  // namespace

std::string EncodeOwnMasks(const OwnMasksState& s) {
  std::string out = R"({"cpus":[)";
  for (const auto& [cpu, h] : s.cpus) {
    if (out.back() != '[') out += ',';
    out += '[' + std::to_string(cpu) + ',' + std::to_string(h.since) + ',' +
           (h.settled ? "1" : "0") + ']';
  }
  out += R"(],"tasks":[)";
  // One group per pair of masks and choice; a few groups hold nearly every task.
  using words = std::array<uint64_t, cpus::kMaskWords>;
  using key = std::tuple<words, words, bool, bool>;
  // The map sorts groups by mask words and flags, so their order in the text does not follow
  // s.tasks; inside a group it does. The pointers stay good because s.tasks is not changed here.
  std::map<key, std::vector<const OwnMask*>> groups;
  for (const OwnMask& t : s.tasks) {
    key k;
    std::copy(std::begin(t.before.words), std::end(t.before.words), std::get<0>(k).begin());
    std::copy(std::begin(t.ours.words), std::end(t.ours.words), std::get<1>(k).begin());
    std::get<2>(k) = t.chosen;
    std::get<3>(k) = t.own;
    groups[k].push_back(&t);
  }
  for (const auto& [k, members] : groups) {
    if (out.back() != '[') out += ',';
    // A group is created by its first push_back, so front() exists, and its masks and flags equal
    // those of the other members.
    const OwnMask& first = *members.front();
    out += R"({"before":")" + cpus::FormatCpuList(first.before) + R"(","ours":")" +
           cpus::FormatCpuList(first.ours) + R"(","chosen":)" + (first.chosen ? "1" : "0") +
           R"(,"own":)" + (first.own ? "1" : "0") + R"(,"ids":[)";
    out.reserve(out.size() + members.size() * 18);
    for (const OwnMask* t : members) appendPair(out, t->tid, t->start);
    out += "]}";
  }
  out += R"(],"chose":[)";
  for (const auto& [tid, start] : s.chose) appendPair(out, tid, start);
  return out + "]}";
}

Result<OwnMasksState> ParseOwnMasks(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return invalidMemory("not JSON");
  // Exactly three members, together with the three lookups below, leaves no room for an unknown
  // one.
  if (!doc.is_object() || doc.size() != 3) return invalidMemory("not an object of 3 members");
  auto cpusIt = doc.find("cpus");
  auto tasksIt = doc.find("tasks");
  auto choseIt = doc.find("chose");
  if (cpusIt == doc.end() || tasksIt == doc.end() || choseIt == doc.end() ||
      !cpusIt->is_array() || !tasksIt->is_array()) {
    return invalidMemory("cpus, tasks or chose is missing");
  }
  OwnMasksState s;
  for (const nlohmann::json& c : *cpusIt) {
    HeldSince h;
    // The order matters: array and length before indexing, type before get. The bound on the CPU
    // number also makes the cast to uint32_t below lossless.
    if (!c.is_array() || c.size() != 3 || !c[0].is_number_unsigned() ||
        c[0].get<uint64_t>() >= cpus::kMaxCpus || !c[1].is_number_unsigned() ||
        !flagMember(c[2], &h.settled)) {
      return invalidMemory("a held CPU is not [cpu,since,settled]");
    }
    h.since = c[1].get<uint64_t>();
    s.cpus[static_cast<uint32_t>(c[0].get<uint64_t>())] = h;
  }
  for (const nlohmann::json& g : *tasksIt) {
    if (!g.is_object() || g.size() != 5)
      return invalidMemory("a group is not an object of 5 members");
    Result<cpus::cpuSet> before = listMember(g, "before");
    if (!before.Ok()) return before.Err();
    Result<cpus::cpuSet> ours = listMember(g, "ours");
    if (!ours.Ok()) return ours.Err();
    bool chosen = false, own = false;
    auto chosenIt = g.find("chosen");
    auto ownIt = g.find("own");
    auto ids = g.find("ids");
    if (chosenIt == g.end() || !flagMember(*chosenIt, &chosen) || ownIt == g.end() ||
        !flagMember(*ownIt, &own) || ids == g.end()) {
      return invalidMemory("a group lacks chosen, own or ids");
    }
    // Pairs ahead of a bad one are already in s.tasks by then, but the error return drops s.
    Error err = readIds(*ids, [&](pid_t tid, uint64_t start) {
      s.tasks.push_back({.tid = tid,
                         .start = start,
                         .before = before.Value(),
                         .ours = ours.Value(),
                         .chosen = chosen,
                         .own = own});
    });
    if (err) return err;
  }
  Error err = readIds(*choseIt, [&](pid_t tid, uint64_t start) { s.chose[tid] = start; });
  if (err) return err;
  return s;
}

Result<std::optional<OwnMasksState>> ReadOwnMasks(const Roots& roots) {
  return ReadOwnMasksFile(OwnMasksFile(roots));
}

Result<std::optional<OwnMasksState>> ReadOwnMasksFile(const std::string& path) {
  // Only a missing file counts as no memory. Any other access failure goes on to ReadFile, and an
  // empty file fails in the parse.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<OwnMasksState>();
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return text.Err();
  Result<OwnMasksState> s = ParseOwnMasks(text.Value());
  if (!s.Ok()) return s.Err().Wrap(path);
  return std::optional<OwnMasksState>(s.TakeValue());
}

// A task missing from `current` is not counted, and neither is one whose mask now differs from
// `ours`.
uint64_t WaitingTasks(const OwnMasksState& s, const cpus::cpuSet& cpus,
                      const std::map<pid_t, cpus::cpuSet>& current) {
  uint64_t n = 0;
  for (const OwnMask& t : s.tasks) {
    if (t.chosen || cpus::Intersect(t.before, cpus).Empty()) continue;
    auto it = current.find(t.tid);
    if (it != current.end() && it->second == t.ours) n++;
  }
  return n;
}

}  // namespace tarvi::inspect
