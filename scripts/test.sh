#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests, the end-to-end tests in the
# sandbox, and the unit tests again under ThreadSanitizer and Address/UB sanitizers.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
"$src/scripts/setup.sh"

BUILD_DIR=$src/build "$src/scripts/build.sh"
(cd "$src/build" && ctest --output-on-failure -j 2 -LE e2e)
(cd "$src/build" && ctest --output-on-failure -L e2e)

if [[ "${TARVI_SKIP_SANITIZERS:-0}" != 1 ]]; then
  BUILD_DIR=$src/build-tsan "$src/scripts/build.sh" -DTARVI_TSAN=ON
  (cd "$src/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j 2 -LE e2e)
  BUILD_DIR=$src/build-asan "$src/scripts/build.sh" -DTARVI_ASAN=ON
  (cd "$src/build-asan" && ctest --output-on-failure -j 2 -LE e2e)
fi
echo "all tests passed"
