#!/usr/bin/env bash
# Sets up, builds the programs (no tests, no benchmarks) and runs the daemon in the foreground on
# its defaults (needs root). Extra arguments go to tarvicd.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/setup.sh"
BUILD_TARGET=programs BUILD_DIR=$src/build bash "$src/scripts/build.sh"
exec "$src/build/bin/tarvicd" "$@"
