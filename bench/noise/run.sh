#!/usr/bin/env bash
# Runs the noise benchmark inside the sandbox (a private PID namespace: only the tasks it starts
# are touched): oslat in a runc container on CPU 1 under host load, with and without the daemon.
# Needs runc, busybox-static, rt-tests, stress-ng and gnuplot. Usage: bench/noise/run.sh
# [output dir (default $BUILD_DIR/bench-noise)] [seconds per setting (default 20)]. Builds into
# $BUILD_DIR (default build/).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$src/build}")
out=${1:-$build/bench-noise}
seconds=${2:-20}
if [[ ! -x "$build/bin/tarvicd" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tarvicd tarvigrip -j 2 >/dev/null
mkdir -p "$out"
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 env TARVI_BIN="$build/bin" \
  python3 "$src/bench/noise/noise_bench.py" "$out" "$seconds"
