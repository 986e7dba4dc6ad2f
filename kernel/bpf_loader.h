#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/roots.h"

struct bpf_object_skeleton;

// What the BPF objects share on their way into the kernel: libbpf's own log, the load with the
// verifier's word on a refused program, libbpf's failures in our words, the kernel's BTF they are
// relocated against and the count of possible CPUs.
namespace tarvi::kernel {

/// Sends libbpf's warnings and errors to the debug log. The first call sets it for the process;
/// later calls do nothing.
void RouteLibbpfLog();

/// "<what>: <message>" for a libbpf failure: `err` is the -errno libbpf answers, or the errno
/// it leaves beside a NULL.
Error BpfError(const char* what, int err);

/// Nothing when the kernel's BTF under `roots` can be read; "the kernel has no BTF (<path>:
/// <message>)" otherwise.
Error CheckKernelBtf(const Roots& roots);

/// The CPUs the kernel may ever bring up, as libbpf counts them (the size of a per-CPU map's
/// value); "count the possible CPUs: <message>" when it cannot tell.
Result<int> PossibleCpus();

/// The room each program gets for the verifier's log of a refused load.
inline constexpr size_t kVerifierLogSize = 256 * 1024;

/// Loads a skeleton's object, each program with a verifier log of its own that is freed before
/// it returns. On failure the whole log of the refused program goes to the debug log and the
/// error is LoadError's, `object` naming the programs ("noise BPF"); `roots` tells the calling
/// process's capabilities.
Error LoadSkeleton(bpf_object_skeleton* skel, const char* object, const Roots& roots);

/// A load of an object's programs that the kernel refused.
struct LoadFailure {
  const char* object = "BPF";  // how its errors name the programs: "noise BPF"
  int err = 0;                 // the -errno the load answered
  std::string program;         // the program whose load the verifier logged; "" when none
  std::string_view log;        // that program's verifier log
  bool unprivileged = false;   // the process holds neither CAP_BPF nor CAP_SYS_ADMIN
};

/// What the kernel said no to, in one line: "the kernel's verifier rejected the <object> program
/// <program>: <last lines of its log>" when the verifier said why (whatever the errno; with
/// " (the log was cut at <n> KiB)" when it did not fit), "no privilege to load BPF programs:
/// <message>" for EPERM or EACCES from an unprivileged process, "the kernel refused the
/// <object> programs: <message>" otherwise.
Error LoadError(const LoadFailure& f);

/// The last `count` non-empty lines of a verifier log, blanks squeezed and instructions without
/// their register states, joined by " / ", leaving out the closing statistics ("processed N
/// insns ..."), which say nothing of what was wrong; "" for a log with nothing else.
std::string VerifierLogTail(std::string_view log, size_t count = 3);

/// The effective capabilities in the text of a /proc/<pid>/status; "no CapEff line" or "bad
/// CapEff value: <value>" otherwise.
Result<uint64_t> ParseCapEff(std::string_view status);

/// Whether the calling process holds neither CAP_BPF nor CAP_SYS_ADMIN, as <proc>/self/status
/// under `roots` tells; false when it cannot tell.
bool LacksBpfCapabilities(const Roots& roots);

}  // namespace tarvi::kernel
