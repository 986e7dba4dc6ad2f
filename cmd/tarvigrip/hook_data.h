#pragma once

#include <string>

#include "utils/error.h"
#include "oci/oci.h"

namespace tarvi::tarvigrip {

/// What the actions receive: the container's runtime configuration and OCI state.
struct hookData {
  oci::Spec spec;
  oci::State state;
};

/// `dir` and `name` joined by "/" and cleaned lexically: repeated slashes, "." and ".." resolved
/// without the file system, no trailing slash. An empty `dir` gives `name` alone, relative to the
/// working directory.
std::string JoinPath(const std::string& dir, const std::string& name);

/// Loads "config.json" from the state's bundle. On failure logs "Failed to load spec for
/// container <id>: <err>" and returns the error.
Result<hookData> prepareHookData(const oci::State& state);

/// Ends the process at once with `status`, without running exit handlers (the RPC framework's
/// teardown costs more than the whole hook).
[[noreturn]] void exitNow(int status);

}  // namespace tarvi::tarvigrip
