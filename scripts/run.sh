#!/usr/bin/env bash
# Sets up, builds and runs the daemon in the foreground on its defaults (needs root).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
"$src/scripts/setup.sh"
BUILD_DIR=$src/build "$src/scripts/build.sh"
exec "$src/build/bin/tarvicd" "$@"
