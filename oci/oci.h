#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

struct stat;

// The OCI container state a hook reads on standard input and the parts of the runtime
// configuration ("config.json") that the hook reads. Members are matched by name without regard
// to the case of ASCII letters; null leaves a member unset; a value of the wrong JSON type in a
// decoded member fails the whole decode.
namespace tarvi::oci {

struct State {
  std::string ociVersion;
  std::string id;
  std::string status;
  int64_t pid = 0;
  std::string bundle;
  std::map<std::string, std::string> annotations;
};

struct LinuxCPU {
  std::string cpus;
  std::string mems;
};

struct LinuxResources {
  std::optional<LinuxCPU> cpu;
};

struct Linux {
  std::optional<LinuxResources> resources;
  std::string cgroupsPath;
};

struct Process {
  std::vector<std::string> env;
};

struct Spec {
  std::string ociVersion;
  std::optional<Process> process;
  std::optional<Linux> linuxConfig;  // the member "linux"; that word is a macro in GNU mode
  std::map<std::string, std::string> annotations;
};

/// Decodes exactly one JSON value (white space around it allowed) into a state.
Result<State> DecodeState(std::string_view text);
/// Decodes the first JSON value of `text` into a configuration; what follows it is ignored.
/// An empty text gives "EOF", a truncated one "unexpected EOF".
Result<Spec> DecodeSpec(std::string_view text);

}  // namespace tarvi::oci

namespace tarvi {

/// Most bytes the hook reads from standard input and from "config.json": far above any real
/// state or configuration, and small enough that reading and decoding stay quick.
inline constexpr size_t kMaxHookInput = 16u << 20;  // 16 MiB

/// Reads `fd` to its end and decodes the OCI state (`oci::DecodeState`); a read error reads
/// "read <name>: <cause>"; more than kMaxHookInput bytes "read <name>: larger than 16 MiB".
Result<oci::State> ParseHookState(int fd, const std::string& name = "/dev/stdin");

/// The bytes of the runtime configuration at `path`, read once and never blocking, with the
/// errors FillSpec gives before decoding; `st`, when given, receives the file's status.
Result<std::string> ReadSpecFile(const std::string& path, struct stat* st = nullptr);

/// Loads the runtime configuration from `path`: "spec file <path> not exist" when it is missing,
/// "spec file <path> is a <type>, not a regular file" for anything but a file (never blocks on a
/// pipe), "read <path>: larger than 16 MiB" beyond kMaxHookInput, "open <path>: <cause>" or
/// "read <path>: <cause>" for other faults, else `oci::DecodeSpec`. Reads the file once.
Result<oci::Spec> FillSpec(const std::string& path);

}  // namespace tarvi
