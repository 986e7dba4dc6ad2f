// The OCI state the hook reads on standard input.
#include "tests/fuzz/fuzz_support.h"
#include "oci/oci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvi;
  Result<oci::State> state = oci::DecodeState(fuzz::Text(data, size));
  (void)state;
  return 0;
}
