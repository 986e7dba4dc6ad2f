#!/usr/bin/env bash
# Checks the guests of the kernel matrix themselves: runs scripts/kernel_matrix.sh BUILD_DIR with
# this script as the guest command, which checks in each guest that BTF, bpffs, the cgroup
# hierarchies, loopback and python work, that the share is read-only and that the boot id and
# /proc/irq are the guest's own, not the host's. In a systemd guest: that systemd is PID 1, the
# unified hierarchy alone holds the cpuset controller and writes stay in the guest's overlay.
# Usage: scripts/kernel_matrix/smoke.sh BUILD_DIR
set -euo pipefail

# irqs: the names under /proc/irq, on one line.
irqs() {
  local d
  for d in /proc/irq/*; do
    printf '%s ' "${d##*/}"
  done
}

if [[ "${1:-}" != --guest ]]; then
  [[ $# -eq 1 ]] || {
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
  }
  here=$(cd "$(dirname "$0")" && pwd)
  HOST_BOOT_ID=$(</proc/sys/kernel/random/boot_id)
  HOST_IRQS=$(irqs)
  export HOST_BOOT_ID HOST_IRQS
  KERNEL_MATRIX_PASS="HOST_BOOT_ID HOST_IRQS ${KERNEL_MATRIX_PASS:-}" \
    exec bash "$here/../kernel_matrix.sh" "$1" bash "$here/smoke.sh" --guest
fi

echo "tarvi-matrix start $(uname -r)"
passed=0
failed=0
# check DESCRIPTION COMMAND...: runs COMMAND, counting and reporting the outcome.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "smoke: ok: $what"
  else
    failed=$((failed + 1))
    echo "smoke: FAILED: $what"
  fi
}
differs() { [[ "$1" != "$2" ]]; }
# Listening on loopback needs python (tests use 127.0.0.1).
loopback() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
c = socket.create_connection(s.getsockname())
a, _ = s.accept()
c.sendall(b"x")
assert a.recv(1) == b"x"
EOF
}
share_read_only() { ! touch "$0.probe" 2>/dev/null; }
# The overlay's upper layer holds what the guest writes.
writes_stay_in_the_guest() {
  touch "$0.probe" && test -e "/var/lib/kernel-matrix/rw/upper$0.probe"
}
cpuset_in_cgroup2() { grep -qw cpuset /sys/fs/cgroup/cgroup.controllers; }

ls -l /sys/kernel/btf/vmlinux
mount | grep -E 'bpf|cgroup'
python3 -c 'import os; print("affinity", os.sched_getaffinity(0))'
echo "guest irqs: $(irqs)"
echo "host irqs:  ${HOST_IRQS:-}"

check "BTF" test -s /sys/kernel/btf/vmlinux
check "bpffs" grep -q '^bpf /sys/fs/bpf bpf ' /proc/mounts
if [[ -d /run/systemd/system ]]; then
  echo "tarvi-matrix layout systemd, cgroup2"
  check "systemd is PID 1" test "$(</proc/1/comm)" = systemd
  check "cgroup2 at /sys/fs/cgroup" grep -q '^cgroup2 /sys/fs/cgroup cgroup2 ' /proc/mounts
  check "cpuset in cgroup2" cpuset_in_cgroup2
  check "writes stay in the guest" writes_stay_in_the_guest
else
  check "cgroup2 at unified" grep -q '^cgroup2 /sys/fs/cgroup/unified cgroup2 ' /proc/mounts
  check "cgroup v1 cpu" grep -q '^cgroup /sys/fs/cgroup/cpu cgroup ' /proc/mounts
  check "share read-only" share_read_only
fi
check "python sees both CPUs" python3 -c 'import os; assert os.sched_getaffinity(0) == {0, 1}'
check "loopback" loopback
check "own boot id" differs "$(</proc/sys/kernel/random/boot_id)" "${HOST_BOOT_ID:-}"
check "own /proc/irq" differs "$(irqs)" "${HOST_IRQS:-}"
check "TARVI_SANDBOX" test "${TARVI_SANDBOX:-}" = 1
echo "tarvi-matrix cases $passed passed, $failed failed"
[[ $failed -eq 0 ]]
