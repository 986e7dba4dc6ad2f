#!/usr/bin/env bash
# Times container starts through Docker inside the sandbox: runc (built in and registered by
# path), tarvic-runtime with no CPUs asked and with one CPU asked; and the time tarvic-runtime
# itself adds to a runtime call. Usage: bench/engine/run.sh [build dir] [runs]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
runs=${2:-20}
cmake --build "$build" --target tarvicd tarvigrip tarvic-runtime -j 2 >/dev/null
exec "$src/tests/e2e/sandbox.sh" --timeout 1200 env TARVI_BIN="$build/bin" TARVI_SRC="$src" \
  python3 "$src/bench/engine/engine_bench.py" "$runs"
