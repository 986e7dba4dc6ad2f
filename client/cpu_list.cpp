/*
 * Reads CPU list text and weighs a request against what the host offers. The cpus library does the
 * parsing; the callbacks handed to it gather results in captured locals and return false to stop.
 * checkCoresAvailable applies maxCPU to the root cpuset's list and to the request, while cvtCPUStr
 * works apart from both and expands ranges.
 */
#include "client/cpu_list.h"

#include <algorithm>
#include <string_view>

#include "client/cpuset_root.h"
#include "cpus/cpu_list.h"

namespace tarvi::client {
namespace {

Error invalidFormat(const std::string& text) {
  return Error::Format("invalid format: %s", text.c_str());
}

}  // namespace

Result<int64_t> maxCPU(const std::string& text) {
  int64_t max = 0;
  bool ok = cpus::ForEachListItem(text, [&](std::string_view item) {
    // Splits at the first dash: "2-5" leaves "5" and "-9" leaves "9", but "1-2-3" leaves "2-3",
    // which fails the whole text.
    size_t dash = item.find('-');
    std::string_view part = dash == std::string_view::npos ? item : item.substr(dash + 1);
    int64_t v = 0;
    if (!cpus::ParseListNumber(part, &v)) return false;
    // Starting from 0, a negative upper part changes nothing: "3--5" reads -5 and the result stays
    // 0.
    max = std::max(max, v);
    return true;
  });
  if (!ok) return invalidFormat(text);
  return max;
}

Result<std::vector<uint32_t>> cvtCPUStr(const std::string& text) {
  std::vector<uint32_t> list;
  bool tooMany = false;
  // Checked before each append, so a range such as 1-4000000000 costs no more than the limit.
  bool ok = cpus::ScanList(text, [&](int64_t lower, int64_t upper) {
    for (int64_t v = lower; v <= upper; v++) {
      if (list.size() >= kMaxCPUListItems) {
        tooMany = true;
        return false;
      }
      list.push_back(static_cast<uint32_t>(v));
    }
    return true;
  });
  // Tested before `ok`, so that hitting the limit is reported as such and not as a general format
  // error.
  if (tooMany) return Error("invalid format: CPU list of more than 1024 items");
  if (!ok) return invalidFormat(text);
  return list;
}

bool isContainZeroCPU(const std::vector<uint32_t>& list) {
  return std::find(list.begin(), list.end(), 0u) != list.end();
}

Error checkCoresAvailable(const Roots& roots, const std::string& cpus) {
  std::string available = ReadAvailableCPUs(roots);
  Result<int64_t> availableMax = maxCPU(available);
  if (!availableMax.Ok()) return availableMax.Err();
  Result<int64_t> requestedMax = maxCPU(cpus);
  if (!requestedMax.Ok()) return requestedMax.Err();
  // Only the maxima are compared: with 0-3,8-11 available, 11 passes and 12 is refused.
  if (availableMax.Value() < requestedMax.Value()) {
    return Error::Format("requested CPUs are not available - requested %s, available:%s",
                         cpus.c_str(), available.c_str());
  }
  return {};
}

}  // namespace tarvi::client
