#!/usr/bin/env bash
# Installs the Debian packages that building and running the programs need; with --tests also
# what the tests, the fuzzers, the package and image checks and the benchmarks need (the
# container engines among them). Idempotent. Usage: scripts/setup.sh [--tests]
set -euo pipefail

tests=0
case "${1:-}" in
  "") ;;
  --tests) tests=1 ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

# One list per purpose.
build=(
  cmake g++ make pkg-config help2man
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libsystemd-dev prometheus-cpp-dev
  # The configure step defines the test targets too.
  libgtest-dev libgmock-dev
  # cpack's Debian package reads the programs' library dependencies with dpkg-shlibdeps.
  dpkg-dev
)
# The BPF programs compiled into tarvicd (without them the daemon walks /proc).
kernel=(clang libbpf-dev bpftool)
# What the programs run: the node description's probes.
run=(util-linux numactl)
# --tests: the suites and their tools.
test_tools=(
  python3 procps busybox-static systemd lintian shellcheck
  libclang-rt-14-dev prometheus curl
  mmdebstrap buildah python3-yaml
  rt-tests stress-ng gnuplot-nox irqbalance
  # The README's Docker configuration commands, run by the docs tests.
  jq
  # The kernel matrix: QEMU, and modinfo and xz for the kernels' modules.
  qemu-system-x86 kmod xz-utils
)
# --tests: the engines the end-to-end tests start inside the sandbox.
test_engines=(runc docker.io containerd podman)

packages=("${build[@]}" "${kernel[@]}" "${run[@]}")
if [[ $tests -eq 1 ]]; then
  packages+=("${test_tools[@]}" "${test_engines[@]}")
  # The manifests test needs a kubectl: Debian's kubernetes-client, unless a kubectl is
  # already installed (another package's kubectl owns the same file).
  command -v kubectl >/dev/null || packages+=(kubernetes-client)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The container engines and irqbalance are for the tests, which start their own inside the
  # sandbox: keep the package scripts from starting them on the host.
  guard=
  if [[ $tests -eq 1 && ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    guard=/usr/sbin/policy-rc.d
  fi
  trap 'if [[ -n "$guard" ]]; then rm -f "$guard"; fi' EXIT
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
