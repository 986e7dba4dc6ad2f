#!/usr/bin/env bash
# Builds one libFuzzer target with clang in build-fuzz/ (or $FUZZ_BUILD_DIR) and runs it for
# SECONDS, starting from its corpus in tests/fuzz/corpus/TARGET/. New inputs go to a scratch
# directory, not into the repository; a crashing input is written to build-fuzz/artifacts/ and
# the script fails. Usage: scripts/fuzz.sh TARGET SECONDS   (TARGET: cpu_list, hook_state,
# oci_config, state_file, options, duration; "list" prints them; "build" builds every target,
# after which FUZZ_NO_BUILD=1 runs several targets side by side without building again)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$src/build-fuzz}
targets=(cpu_list hook_state oci_config state_file options duration)

if [[ "${1:-}" == list ]]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
configure() {
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARVI_FUZZ=ON -DTARVI_WERROR=OFF >/dev/null
  fi
}
if [[ "${1:-}" == build && $# -eq 1 ]]; then
  configure
  cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j "$(nproc)" >/dev/null
  exit 0
fi
# shellcheck disable=SC2076 # a whole word of the list, literally
if [[ $# -ne 2 || ! " ${targets[*]} " =~ " $1 " || ! "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET SECONDS   (TARGET: ${targets[*]})" >&2
  exit 2
fi
target=$1
seconds=$2

if [[ "${FUZZ_NO_BUILD:-0}" != 1 ]]; then
  configure
  cmake --build "$build" --target "fuzz_$target" -j "$(nproc)" >/dev/null
fi

corpus=$src/tests/fuzz/corpus/$target
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"
# Fixture trees (state_file) rewrite a file per input: on a disk file system that waits for the
# disk, in memory it does not.
if [[ -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
# -rss_limit_mb bounds memory per input, -timeout a single slow input: both count as findings.
"$build/bin/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
  "$scratch" "$corpus" 2>"$build/fuzz_$target.log" || {
  tail -n 60 "$build/fuzz_$target.log" >&2
  echo "fuzz: $target failed; input in $build/artifacts/" >&2
  exit 1
}
# The last status line carries the coverage and the speed.
done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/fuzz_$target.log" | tail -n 1)
echo "fuzz $target ${seconds}s: ${done_line:-see $build/fuzz_$target.log}"
