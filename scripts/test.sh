#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests, the end-to-end tests and the
# fault suite in the sandbox, the kernel-mode cases on Debian's own kernels under QEMU, each fuzz
# target for 30 seconds from its corpus (the node image
# builds meanwhile; its end-to-end test follows), and the
# non-end-to-end tests again under ThreadSanitizer and Address/UB sanitizers
# (TARVI_SKIP_SANITIZERS=1 skips those two builds). Needs root for the packages and the sandbox.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# Each step's time on standard error, to see where a run's time goes.
started=$SECONDS
mark=$SECONDS
lap() {
  echo "test: $1: $((SECONDS - mark)) s (total $((SECONDS - started)) s)" >&2
  mark=$SECONDS
}
bash "$src/scripts/setup.sh" --tests
lap setup

BUILD_DIR=$src/build bash "$src/scripts/build.sh"
lap build
(cd "$src/build" && ctest --output-on-failure -j 2 -LE e2e </dev/null)
lap "unit tests"
(cd "$src/build" && ctest --output-on-failure -L e2e -LE image </dev/null)
lap "end-to-end tests"
# Kernel mode on Debian's own kernels, each booted under QEMU: a kernel that cannot be fetched or
# booted fails the run. The systemd guests install this package, built here once.
rm -rf "$src/build/deb"
(cd "$src/build" && cpack -G DEB -B "$src/build/deb" >/dev/null)
TARVI_DEB=$(ls "$src"/build/deb/tarvic_*.deb)
lap package
(cd "$src" && TARVI_DEB=$TARVI_DEB KERNEL_MATRIX_PASS=TARVI_DEB \
  bash scripts/kernel_matrix.sh "$src/build" python3 tests/kernel_matrix/guest.py "$src/build" \
  </dev/null)
# More possible CPUs than a mask holds: the start must be refused with the limit named. One
# kernel is enough, and 6.1's: 6.12 counts the CPUs the firmware lists, possible_cpus= only
# lowers that.
(cd "$src" && KERNEL_MATRIX_ONLY=bookworm/amd64 KERNEL_MATRIX_ARGS=possible_cpus=2048 \
  bash scripts/kernel_matrix.sh "$src/build" python3 tests/kernel_matrix/many_cpus.py \
  "$src/build" </dev/null)
lap "kernel matrix"
# The node image spends its time waiting on the archive and dpkg, so it builds beside the
# fuzzers; its end-to-end test then reuses it.
"$src/tests/e2e/sandbox.sh" --timeout 1200 bash "$src/packaging/image/build.sh" "$src/build" \
  >"$src/build/image-build.log" 2>&1 </dev/null &
image_build=$!
# Built once, then run two at a time (one per core).
bash "$src/scripts/fuzz.sh" build </dev/null
mapfile -t targets < <(bash "$src/scripts/fuzz.sh" list)
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for target in "${targets[@]:i:2}"; do
    FUZZ_NO_BUILD=1 bash "$src/scripts/fuzz.sh" "$target" 30 </dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid"
  done
done
if ! wait "$image_build"; then
  cat "$src/build/image-build.log" >&2
  exit 1
fi
(cd "$src/build" && ctest --output-on-failure -L image </dev/null)
lap "fuzzing and the node image"

if [[ "${TARVI_SKIP_SANITIZERS:-0}" != 1 ]]; then
  # Warnings are enforced by the plain build; with sanitizers g++ reports false
  # maybe-uninitialized warnings in library headers (std::regex, std::function).
  # Both build as unity builds: most of a small file's compile time goes to the headers
  # (GoogleTest, gRPC, the standard library), which a unity file reads once for up to eight
  # sources. The plain build keeps one object per source, so it alone checks each file's includes.
  unity=(-DTARVI_WERROR=OFF -DCMAKE_UNITY_BUILD=ON)
  BUILD_TARGET=unit_tests BUILD_DIR=$src/build-tsan bash "$src/scripts/build.sh" -DTARVI_TSAN=ON "${unity[@]}"
  # gRPC, protobuf and abseil come uninstrumented from the distribution; see tsan.supp.
  tsan="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1"
  (cd "$src/build-tsan" &&
    TSAN_OPTIONS="$tsan suppressions=$src/scripts/tsan.supp" \
      ctest --output-on-failure -j 2 -LE "e2e|package|deploy" </dev/null)
  lap ThreadSanitizer
  BUILD_TARGET=unit_tests BUILD_DIR=$src/build-asan bash "$src/scripts/build.sh" -DTARVI_ASAN=ON "${unity[@]}"
  (cd "$src/build-asan" && ctest --output-on-failure -j 2 -LE "e2e|package|deploy" </dev/null)
  lap "Address and UB sanitizers"
fi
echo "all tests passed"
