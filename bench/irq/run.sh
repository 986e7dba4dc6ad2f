#!/usr/bin/env bash
# Runs the interrupt steering benchmark inside the sandbox. With --host it also steers the
# host's real IRQs off CPU 1 and back (every value is saved first and written back at the end).
# Usage: bench/irq/run.sh [-n irqs] [-r runs] [--host]. Builds into $BUILD_DIR (default build/).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build}
if [[ ! -x "$build/bin/irq_bench" ]]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target irq_bench -j 2 >/dev/null
exec "$src/tests/e2e/sandbox.sh" --timeout 1800 "$build/bin/irq_bench" "$@"
