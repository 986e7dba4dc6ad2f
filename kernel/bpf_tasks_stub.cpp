// Built without the BPF toolchain: the daemon walks /proc.
#include "kernel/bpf_tasks.h"

namespace tarvi::kernel {

Result<OpenedKernel> OpenKernel(const Roots&, const Pieces&) {
  return Error("built without BPF support");
}

Result<std::unique_ptr<TaskSource>> OpenBpfTaskSource(const Roots&) {
  return Error("built without BPF support");
}

}  // namespace tarvi::kernel
