#!/usr/bin/env bash
# Runs the node information benchmark in-process and through a tarvicd started inside the
# sandbox. Usage: bench/nodeinfo/run.sh [build dir]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$src/build}/bin
exec "$src/tests/e2e/sandbox.sh" --timeout 300 bash -c '
  bin=$1
  "$bin/tarvicd" --plugin nodeinfo 2>/dev/null &
  daemon=$!
  for _ in $(seq 100); do [ -S /run/tarvicd/tarvicd.sock ] && break; sleep 0.1; done
  "$bin/nodeinfo_bench" /run/tarvicd/tarvicd.sock
  kill "$daemon"
  wait "$daemon" || true
' run "$bin"
