#!/usr/bin/env bash
# Runs the sweep benchmark inside the sandbox (a private PID namespace: only the helpers and the
# daemon it starts are touched). Needs a cgroup2 mount. Usage: bench/sweep/run.sh [bench options]
# (-c containers -t threads -H host-threads -r runs -d idle-seconds). Builds into $BUILD_DIR
# (default build/).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build}
if [[ ! -x "$build/bin/sweep_bench" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target sweep_bench tarvicd cpuiso_call -j 2 >/dev/null
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 "$build/bin/sweep_bench" -b "$build/bin" "$@"
