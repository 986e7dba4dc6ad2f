// Built without the BPF toolchain: noise is not counted.
#include "kernel/bpf_noise.h"

namespace tarvi::kernel {

Result<std::unique_ptr<NoiseSource>> OpenBpfNoiseSource(const Roots&) {
  return Error("built without BPF support");
}

}  // namespace tarvi::kernel
