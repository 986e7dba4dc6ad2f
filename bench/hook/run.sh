#!/usr/bin/env bash
# Runs the hook benchmark inside the sandbox. Usage: bench/hook/run.sh [build dir] [runs]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
runs=${2:-200}
cmake --build "$build" --target tarvigrip tarvicd hook_bench -j 2 >/dev/null
exec "$src/tests/e2e/sandbox.sh" "$build/bin/hook_bench" "$build/bin" "$runs"
