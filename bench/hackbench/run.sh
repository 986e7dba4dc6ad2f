#!/usr/bin/env bash
# Runs the hackbench benchmark inside the sandbox (a private PID namespace: only the tasks it
# starts are touched): hackbench and a getppid loop with no daemon, with the daemon and no record,
# with it holding CPU 1, and with it walking /proc instead of asking the kernel, alternating.
# Needs rt-tests. Usage: bench/hackbench/run.sh [rounds (default 9)] [hackbench options (default
# -g 4 -l 200)]. Builds into $BUILD_DIR (default build/).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$src/build}")
if [[ ! -x "$build/bin/tarvicd" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tarvicd tarvictl getppid_loop -j 2 >/dev/null
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 env TARVI_BIN="$build/bin" \
  python3 "$src/bench/hackbench/hackbench_bench.py" "$@"
