#!/usr/bin/env bash
# Runs the affinity benchmark inside the sandbox (a private PID namespace: only the helpers it
# starts are touched). Usage: bench/affinity/run.sh [-p processes] [-t threads] [-r rounds]
# [-c cpu] [-m 1: main threads pinned off the CPU, and the give-back from the tasks' own masks]
# Builds into $BUILD_DIR (default build/) when the binary is missing.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build}
if [[ ! -x "$build/bin/affinity_bench" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target affinity_bench tarvicd tarvictl -j "$(nproc)" >/dev/null
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 "$build/bin/affinity_bench" "$@"
