#include "kernel/bpf_loader.h"

#include <unistd.h>

#include <bpf/libbpf.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"
#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::kernel {
namespace {

// Capability numbers; CAP_BPF is newer than some headers.
constexpr int kCapSysAdmin = 21;
constexpr int kCapBpf = 39;

// libbpf explains its own failures; they help whoever debugs a refused load.
int libbpfPrint(enum libbpf_print_level level, const char* fmt, va_list ap) {
  if (level == LIBBPF_DEBUG) return 0;
  std::string text = VSprintf(fmt, ap);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log::Debugf("libbpf: %s", text.c_str());
  return 0;
}

// One log line with its runs of blanks (the verifier pads the register states) made one.
std::string squeezeBlanks(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// An instruction ("13: (0f) r6 += r0 ; R0=scalar(...) ...") without the register states the
// verifier appends to it, which are longer than the rest of the line and are in the whole log.
std::string withoutStates(std::string line) {
  const size_t digits = line.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || line.compare(digits, 2, ": ") != 0) {
    return line;
  }
  if (size_t states = line.find(" ; "); states != std::string::npos) line.resize(states);
  return line;
}

// The statistics the verifier closes every log with, refused or not.
bool isVerifierStats(std::string_view line) {
  for (std::string_view p : {"processed ", "verification time ", "stack depth "}) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

// A program's own log buffer for one load. With log level 0 libbpf loads without a log and,
// when the kernel refuses, loads that program again at level 1 into this buffer, so only the
// refused program's buffer is ever written (and its untouched pages cost nothing). A buffer of
// our own also keeps libbpf from printing the log itself and from growing a buffer of its own.
struct programLog {
  const bpf_program* prog;
  std::unique_ptr<char[]> buf;
};

std::vector<programLog> giveLogs(bpf_object* obj) {
  std::vector<programLog> logs;
  bpf_program* prog;
  bpf_object__for_each_program(prog, obj) {
    if (!bpf_program__autoload(prog)) continue;
    programLog l{.prog = prog, .buf = std::unique_ptr<char[]>(new char[kVerifierLogSize])};
    l.buf[0] = '\0';
    // A program without a buffer of its own only goes unnamed when refused.
    if (bpf_program__set_log_buf(prog, l.buf.get(), kVerifierLogSize) == 0) {
      logs.push_back(std::move(l));
    }
  }
  return logs;
}

// The whole log, line by line, for whoever wants more than its last lines.
void debugLog(const char* object, const char* program, std::string_view log) {
  if (!log::Enabled(log::Level::Debug)) return;
  while (!log.empty()) {
    size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    log::Debugf("verifier log of the %s program %s: %.*s", object, program,
                static_cast<int>(line.size()), line.data());
  }
}

}  // namespace

void RouteLibbpfLog() {
  static std::once_flag printSet;
  std::call_once(printSet, [] { libbpf_set_print(libbpfPrint); });
}

Error BpfError(const char* what, int err) {
  if (err < 0) err = -err;
  return Error::Format("%s: %s", what, ErrnoText(err).c_str());
}

Error CheckKernelBtf(const Roots& roots) {
  const std::string btf = VmlinuxBtf(roots);
  if (::access(btf.c_str(), R_OK) != 0) {
    return Error::Format("the kernel has no BTF (%s: %s)", btf.c_str(), ErrnoText(errno).c_str());
  }
  return {};
}

Result<int> PossibleCpus() {
  const int possible = libbpf_num_possible_cpus();
  if (possible <= 0) return BpfError("count the possible CPUs", possible);
  return possible;
}

Error LoadSkeleton(bpf_object_skeleton* skel, const char* object, const Roots& roots) {
  std::vector<programLog> logs = giveLogs(*skel->obj);
  const int err = bpf_object__load_skeleton(skel);
  if (err == 0) return {};
  LoadFailure f{.object = object, .err = err};
  // The load stops at the first program the kernel refuses: the one log written.
  for (const programLog& l : logs) {
    std::string_view log(l.buf.get(), ::strnlen(l.buf.get(), kVerifierLogSize));
    if (log.find_first_not_of(" \t\n") == std::string_view::npos) continue;
    f.program = bpf_program__name(l.prog);
    f.log = log;
    debugLog(object, f.program.c_str(), log);
    break;
  }
  if (err == -EPERM || err == -EACCES) f.unprivileged = LacksBpfCapabilities(roots);
  return LoadError(f);
}

Error LoadError(const LoadFailure& f) {
  if (std::string tail = VerifierLogTail(f.log); !tail.empty()) {
    // The kernel answers ENOSPC, not the refusal's errno, when the log overflows.
    std::string cut;
    if (f.err == -ENOSPC) cut = Sprintf(" (the log was cut at %zu KiB)", kVerifierLogSize / 1024);
    return Error::Format("the kernel's verifier rejected the %s program %s: %s%s", f.object,
                         f.program.c_str(), tail.c_str(), cut.c_str());
  }
  // A verifier that refuses says why; without a word it was the permission check, or whatever
  // else refused, such as the locked memory limit of older kernels, which also answers EPERM.
  if ((f.err == -EPERM || f.err == -EACCES) && f.unprivileged) {
    return BpfError("no privilege to load BPF programs", f.err);
  }
  return BpfError(Sprintf("the kernel refused the %s programs", f.object).c_str(), f.err);
}

std::string VerifierLogTail(std::string_view log, size_t count) {
  std::vector<std::string> lines;  // from the last
  while (!log.empty() && lines.size() < count) {
    size_t nl = log.find_last_of('\n');
    std::string line =
        withoutStates(squeezeBlanks(nl == std::string_view::npos ? log : log.substr(nl + 1)));
    log = nl == std::string_view::npos ? std::string_view() : log.substr(0, nl);
    if (line.empty() || (lines.empty() && isVerifierStats(line))) continue;
    lines.push_back(std::move(line));
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += " / ";
    out += *it;
  }
  return out;
}

Result<uint64_t> ParseCapEff(std::string_view status) {
  constexpr std::string_view key = "CapEff:";
  size_t at = status.starts_with(key) ? 0 : status.find("\nCapEff:");
  if (at == std::string_view::npos) return Error("no CapEff line");
  if (at != 0) at++;  // past the line end
  std::string_view rest = status.substr(at + key.size());
  std::string value = TrimSpace(rest.substr(0, rest.find('\n')));
  uint64_t caps = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), caps, 16);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return Error::Format("bad CapEff value: %s", value.c_str());
  }
  return caps;
}

bool LacksBpfCapabilities(const Roots& roots) {
  Result<std::string> status = ReadFile(SelfStatus(roots));
  if (!status.Ok()) return false;
  Result<uint64_t> caps = ParseCapEff(status.Value());
  if (!caps.Ok()) return false;
  const uint64_t may = (uint64_t{1} << kCapSysAdmin) | (uint64_t{1} << kCapBpf);
  return (caps.Value() & may) == 0;
}

}  // namespace tarvi::kernel
