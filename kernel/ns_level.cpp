/*
 * Finds how deeply a process is nested in PID namespaces by counting the numbers on the NSpid line
 * of its status text.
 */
#include <charconv>

#include "kernel/noise_source.h"

namespace tarvi::kernel {

Result<uint32_t> NsPidLevel(std::string_view status) {
  constexpr std::string_view kKey = "NSpid:";
  size_t at = 0;
  while (at < status.size()) {
    size_t nl = status.find('\n', at);
    std::string_view line = status.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? status.size() : nl + 1;
    // The key must start the line; other lines are skipped.
    if (line.substr(0, kKey.size()) != kKey) continue;
    uint32_t numbers = 0;
    std::string_view rest = line.substr(kKey.size());
    while (!rest.empty()) {
      size_t skip = rest.find_first_not_of(" \t");
      if (skip == std::string_view::npos) break;
      rest = rest.substr(skip);
      int v = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      // Rejects text, overflow, zero and negatives; "12x" fails on the next pass, at "x".
      if (ec != std::errc() || v <= 0) return Error("malformed NSpid line in the status");
      numbers++;
      rest = rest.substr(static_cast<size_t>(end - rest.data()));
    }
    if (numbers == 0) return Error("malformed NSpid line in the status");
    // The first number is the outermost namespace's, so "NSpid: 1234 5" gives 1.
    return numbers - 1;
  }
  return Error("no NSpid line in the status");
}

}  // namespace tarvi::kernel
