#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent.
set -euo pipefail

packages=(
  cmake g++ make pkg-config python3
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libsystemd-dev libgtest-dev libgmock-dev
  util-linux procps numactl runc busybox-static
  docker.io containerd podman lintian systemd
  clang libclang-rt-14-dev libbpf-dev bpftool
  prometheus-cpp-dev prometheus curl
  mmdebstrap buildah shellcheck
  help2man
  rt-tests stress-ng gnuplot-nox irqbalance
)
# The manifests test needs a kubectl: Debian's kubernetes-client, unless a kubectl is already
# installed (another package's kubectl owns the same file).
command -v kubectl >/dev/null || packages+=(kubernetes-client)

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
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    guard=/usr/sbin/policy-rc.d
  fi
  trap '[[ -n "$guard" ]] && rm -f "$guard"' EXIT
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
