#pragma once

#include <functional>

#include "kernel/features.h"
#include "utils/error.h"

// Which way each feature runs: first from the pieces the kernel has, then from what its verifier
// takes. Knows nothing of the object it loads, so both steps are tested without a kernel.
namespace tarvi::kernel {

/// The features to load on a kernel with the pieces `has`, doing without those in `without`,
/// before the kernel has had its say; a "why" says which piece is missing or pretended missing.
/// Fails, naming the task iterator, when either lacks it: every program needs it.
Result<Features> Plan(const Pieces& has, const Pieces& without);

/// Loads the object with the programs of the features given and keeps it, dropping the one it
/// kept before; the kernel's refusal otherwise.
using LoadFunc = std::function<Error(const Features&)>;

/// Loads `planned` through `load`; when the kernel refuses, each optional feature is tried beside
/// the listing alone, and those it refuses run a lesser way (their why says so) or not at all.
/// What runs, as the last load kept; the refusal of the listing alone or of that last load.
Result<Features> LoadFeatures(const Features& planned, const LoadFunc& load);

}  // namespace tarvi::kernel
