/*
 * Finds the kernel's pieces by looking up its functions in one parse of its BTF, then asks tracefs
 * for the exit event.
 */
#include "kernel/probe.h"

#include <bpf/btf.h>

#include <cerrno>
#include <string>

#include "kernel/bpf_loader.h"

namespace tarvi::kernel {

Result<Pieces> ProbePieces(const Roots& roots) {
  const std::string btfPath = VmlinuxBtf(roots);
  btf* b = btf__parse(btfPath.c_str(), nullptr);
  if (b == nullptr) return BpfError(("read the kernel's BTF " + btfPath).c_str(), errno);
  // A failed lookup gives a negative number, which reads as a missing piece.
  auto has = [b](const char* fn) { return btf__find_by_name_kind(b, fn, BTF_KIND_FUNC) > 0; };
  Pieces p{.taskFromVpid = has("bpf_task_from_vpid"),
           .cssTaskIter = has("bpf_iter_css_task_new"),
           .cgroupIter = has("bpf_iter_cgroup"),
           .taskIter = has("bpf_iter_task"),
           .trampoline = has("__sched_setaffinity")};
  // `has` holds this pointer, so every lookup must come before the free.
  btf__free(b);
  p.setaffinityEvent = HasSetaffinityEvent(roots.sys);
  return p;
}

}  // namespace tarvi::kernel
