#!/usr/bin/env bash
# Runs the leak-check benchmark inside the sandbox (a private PID namespace: only the helpers it
# starts are touched), timing tarvictl of the same build too.
# Usage: bench/leakcheck/run.sh [-p processes] [-t threads] [-r rounds]
# Builds into $BUILD_DIR (default build/) when a binary is missing.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build}
if [[ ! -x "$build/bin/leakcheck_bench" || ! -x "$build/bin/tarvictl" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target leakcheck_bench tarvictl -j "$(nproc)"
fi
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 "$build/bin/leakcheck_bench" \
  -x "$build/bin/tarvictl" "$@"
