#!/usr/bin/env bash
# Runs the escape benchmark inside the sandbox (a private PID namespace: only the tasks it starts
# are touched): how long a task that widens its mask stays on a held CPU, on a quiet and on a
# loaded host, with the escape thread ordinary and at its default priority. Needs stress-ng.
# Usage: bench/escape/run.sh [samples per setting (default 500)]. Builds into $BUILD_DIR
# (default build/).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$src/build}")
if [[ ! -x "$build/bin/tarvicd" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tarvicd tarvictl -j 2 >/dev/null
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 env TARVI_BIN="$build/bin" \
  python3 "$src/bench/escape/escape_bench.py" "$@"
