#!/usr/bin/env bash
# Runs the fault suite inside the sandbox. Usage: tests/fault/run.sh [--long] [build dir]
# --long is the release check: 60,000 calls under load and 50 crash rounds (about 10 minutes).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
args=()
if [[ "${1:-}" == --long ]]; then
  args=(--long)
  shift
fi
build=${1:-$src/build}
cmake --build "$build" --target tarvicd cpuiso_call fault_load -j 2 >/dev/null
TARVI_BIN=$build/bin exec "$src/tests/e2e/sandbox.sh" --timeout 3600 \
  python3 "$src/tests/fault/fault_test.py" "${args[@]}"
