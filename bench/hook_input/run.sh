#!/usr/bin/env bash
# Runs the hook input benchmark. Usage: bench/hook_input/run.sh [build dir] [runs]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
runs=${2:-5}
cmake --build "$build" --target tarvigrip hook_input_bench -j 2 >/dev/null
exec "$build/bin/hook_input_bench" "$build/bin" "$runs"
