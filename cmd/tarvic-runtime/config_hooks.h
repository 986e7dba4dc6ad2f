#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

// Adds the isolation hook to the config.json of a bundle whose container may ask for CPUs,
// by environment or by its pod's annotation.
namespace tarvi::tarvic_runtime {

/// The environment variable through which a container asks the hook for CPUs.
inline constexpr std::string_view kIsolationEnv = "ISOLATION_CORES";

/// The PATH the hook runs with: engines run hooks with only the environment the entry names.
inline constexpr const char* kHookPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

/// The config text with a prestart and a poststop entry for `hook` (its arguments "--state
/// STAGE" and then `hookArgs`) appended after the hooks already there; a stage that already
/// names `hook` is left as it is. Nothing (no change needed) is answered as the text itself.
/// Fails when the text is not a JSON object, or its "hooks" or a stage has the wrong kind.
Result<std::string> AddHooks(std::string_view config, const std::string& hook,
                             const std::vector<std::string>& hookArgs = {});

/// True when the configuration's process.env holds an entry named ISOLATION_CORES, whatever its
/// value (empty included): the hook decides what a value means. Members are matched as the hook
/// matches them. Fails with the decoder's error when the text is not a configuration.
Result<bool> NamesIsolationEnv(std::string_view config);

/// True when the container may ask the hook for CPUs: its environment names ISOLATION_CORES
/// (as NamesIsolationEnv) or it carries the annotation tarvic.io/isolation-cores, whatever the
/// value; never for a pod sandbox container, which pod annotations reach too. Fails with the
/// decoder's error when the text is not a configuration.
Result<bool> AsksForIsolation(std::string_view config);

/// Rewrites the file at path with AddHooks when AsksForIsolation holds for it, atomically (a
/// temporary file in the same directory, then rename), keeping its mode and owner; any other
/// configuration is not written at all. A file that is not a regular file, cannot be read or
/// decoded is left untouched; the error names the file.
Error RewriteConfig(const std::string& path, const std::string& hook,
                    const std::vector<std::string>& hookArgs = {});

}  // namespace tarvi::tarvic_runtime
