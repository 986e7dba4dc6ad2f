// The container's "config.json", decoded as the hook decodes it.
#include "tests/fuzz/fuzz_support.h"
#include "oci/oci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvi;
  Result<oci::Spec> spec = oci::DecodeSpec(fuzz::Text(data, size));
  (void)spec;
  return 0;
}
