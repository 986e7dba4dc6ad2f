#pragma once

// How many threads a walk over every task uses.
namespace tarvi::cpus {

/// One per online CPU, at most 8, at least 1.
int WalkWorkers();

}  // namespace tarvi::cpus
