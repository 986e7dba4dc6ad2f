#!/usr/bin/env bash
# Runs the storm benchmark inside the sandbox (a private PID namespace: only the tasks it starts
# are touched): one task, or 64 threads in 8 processes, widening their own masks in a loop while
# CPU 1 is held, against a counting loop on CPU 0 and a task that escapes every 100 ms. Usage: bench/storm/run.sh [seconds per
# setting (default 5)] [rounds (default 3)]. Builds into $BUILD_DIR (default build/).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$src/build}")
if [[ ! -x "$build/bin/tarvicd" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tarvicd tarvictl storm_loop -j 2 >/dev/null
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 env TARVI_BIN="$build/bin" \
  python3 "$src/bench/storm/storm_bench.py" "$@"
