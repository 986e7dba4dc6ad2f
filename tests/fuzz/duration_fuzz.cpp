// Duration texts such as "1m30s", as tarvictl's timeout option takes them.
#include "utils/duration.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvi;
  Result<std::chrono::nanoseconds> d = ParseDuration(fuzz::Text(data, size));
  (void)d;
  return 0;
}
