#!/usr/bin/env bash
# Boots Debian's own kernels under QEMU (TCG) one after the other and runs GUEST_COMMAND in each
# guest, chrooted into the host's root shared read-only, over which the guest mounts its own
# /proc, /sys, /dev, tmpfs, bpffs and cgroups. The kernels: the generic and PREEMPT_RT flavours
# of this machine's release, then of the next release, as their meta packages point. Packages,
# lists, initramfs images and one console log per kernel live in BUILD_DIR/kernel-matrix; a
# second run downloads nothing. Then the generic kernels of the next release and of this one
# boot once more with systemd as PID 1 over a tmpfs overlay of the shared root and the unified
# cgroup hierarchy alone (its cpuset controller included); systemd runs the command as a unit once
# the system is up. After all kernels, prints a table of the `tarvi-matrix KEY VALUE` lines the
# command printed. Fails if a kernel could not be fetched or booted, timed out,
# or the command failed. Needs root (QEMU shares every file of the root). Usage:
#   scripts/kernel_matrix.sh BUILD_DIR GUEST_COMMAND [ARGS...]
# The command runs in the calling directory with the caller's PATH (a pyenv python's directory
# first), HOME=/root, TARVI_SANDBOX=1 and the variables named in KERNEL_MATRIX_PASS
# (space-separated). KERNEL_MATRIX_TIMEOUT: seconds per kernel (240), KERNEL_MATRIX_SYSTEMD_TIMEOUT
# per systemd guest (600); KERNEL_MATRIX_MODULES:
# more modules to load in every guest; KERNEL_MATRIX_ARGS: more kernel parameters for every
# guest ("possible_cpus=2048"); KERNEL_MATRIX_REFRESH: hours before the package lists
# are fetched again (24); KERNEL_MATRIX_ONLY: run only the guests whose RELEASE/FLAVOUR
# ("bookworm/amd64", "trixie/rt-amd64"; "trixie/amd64/systemd" for a systemd guest) matches one
# of these space-separated globs ("*/rt-amd64", "bookworm/*", "*/systemd"); naming none fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/kernel_matrix" && pwd)

die() {
  echo "kernel-matrix: $*" >&2
  exit 1
}
[[ $# -ge 2 ]] || die "usage: $0 BUILD_DIR GUEST_COMMAND [ARGS...]"
mkdir -p "$1"
cache=$(cd "$1" && pwd)/kernel-matrix
shift
limit=${KERNEL_MATRIX_TIMEOUT:-240}
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || die "KERNEL_MATRIX_TIMEOUT must be a number of seconds"
systemd_limit=${KERNEL_MATRIX_SYSTEMD_TIMEOUT:-600}
[[ "$systemd_limit" =~ ^[1-9][0-9]*$ ]] ||
  die "KERNEL_MATRIX_SYSTEMD_TIMEOUT must be a number of seconds"
[[ $(id -u) -eq 0 ]] || die "needs root: QEMU shares the whole root file system with the guest"
command -v qemu-system-x86_64 >/dev/null ||
  die "no qemu-system-x86_64 (package qemu-system-x86; scripts/setup.sh --tests)"
# The guest mounts its own file systems there, hiding the host's. (Under its tmpfs mounts the
# directories of the run are bound through: a clone under /tmp works.)
case $PWD/ in
  /proc/* | /sys/* | /dev/*)
    die "the guest cannot see $PWD (it mounts its own file systems there); call from elsewhere"
    ;;
esac

# The release after each, for the kernels of the next one.
declare -A next_release=([bullseye]=bookworm [bookworm]=trixie [trixie]=forky)
# shellcheck source=/dev/null
current=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
next=${next_release[$current]:-}
[[ -n "$next" ]] || die "no release known after '$current' (/etc/os-release VERSION_CODENAME)"
# Release, meta package and how the guest boots (chroot: the job chrooted into the share from
# the initramfs; systemd: systemd as PID 1), in the order of the table.
kernels=(
  "$current linux-image-amd64 chroot"
  "$current linux-image-rt-amd64 chroot"
  "$next linux-image-amd64 chroot"
  "$next linux-image-rt-amd64 chroot"
  "$next linux-image-amd64 systemd"
  "$current linux-image-amd64 systemd"
)
# What mounting the share (and the systemd guest's overlay) takes; their dependencies follow from
# the modules themselves.
read -ra extra_modules <<<"${KERNEL_MATRIX_MODULES:-}"
modules=(virtio_pci 9pnet_virtio 9p overlay "${extra_modules[@]}")
keys=(layout start hook noise escapes noise-counted ran cases)

mkdir -p "$cache/initramfs"
exec 9>"$cache/lock"
flock -n 9 || die "another run is using $cache"

# A pyenv shim costs seconds per python3 under TCG: put the interpreter's own directory first,
# as `pyenv exec` would.
guest_path=$PATH
if [[ $(command -v python3 || true) == */shims/python3 ]] &&
  python=$(pyenv which python3 2>/dev/null); then
  guest_path=${python%/*}:$PATH
fi

# The job the guest runs in the share: the calling directory, a fresh environment, the command.
job=$cache/job
{
  printf 'cd -- %q || exit 1\n' "$PWD"
  printf 'exec env -i'
  printf ' %q' "PATH=$guest_path" HOME=/root TARVI_SANDBOX=1
  for name in ${KERNEL_MATRIX_PASS:-}; do
    [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die "KERNEL_MATRIX_PASS: not a variable name: $name"
    if [[ -v $name ]]; then
      printf ' %q' "$name=${!name}"
    fi
  done
  printf ' %q' "$@"
  printf '\n'
} >"$job"
# What the guest must see where it mounts a tmpfs of its own: the calling directory, the build
# directory and this source tree.
keep=$cache/keep
printf '%s\n' "$PWD" "${cache%/*}" "$(cd "$here/../.." && pwd)" >"$keep"

# A locked-up guest ends at once (with every CPU's stack on the console) instead of at the limit.
kernel_args="softlockup_panic=1 softlockup_all_cpu_backtrace=1 hung_task_panic=1"
kernel_args+=" sysctl.kernel.panic_on_rcu_stall=1"
kernel_args+=${KERNEL_MATRIX_ARGS:+ $KERNEL_MATRIX_ARGS}
# systemd mounts the unified hierarchy alone, with every controller (cpuset too) in it.
systemd_args="tarvi.layout=systemd systemd.unified_cgroup_hierarchy=1 cgroup_no_v1=all"
systemd_args+=" systemd.show_status=false systemd.log_level=warning"
# boot LOG VMLINUZ INITRD LIMIT [ARGS]: runs the guest to its end or LIMIT seconds, console into
# LOG.
boot() {
  timeout -k 10 "$4" qemu-system-x86_64 -nodefaults -no-user-config \
    -machine q35 -cpu max -smp 2 -m 2048 -accel tcg,thread=multi \
    -display none -monitor none -serial stdio -no-reboot -nic none \
    -kernel "$2" -initrd "$3" -append "console=ttyS0 panic=-1 loglevel=5 $kernel_args${5:+ $5}" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    </dev/null >"$1" 2>&1
}

rows=()
logs=()
kept=()
failed=0
started=$EPOCHREALTIME
for k in "${kernels[@]}"; do
  read -r codename meta layout <<<"$k"
  name="$codename ${meta#linux-image-}"
  id=$codename/${meta#linux-image-}
  args=""
  suffix=""
  seconds_allowed=$limit
  if [[ $layout == systemd ]]; then
    name+=" systemd"
    id+=/systemd
    args=$systemd_args
    suffix=-systemd
    seconds_allowed=$systemd_limit
  fi
  if [[ -n "${KERNEL_MATRIX_ONLY:-}" ]]; then
    wanted=0
    read -ra patterns <<<"$KERNEL_MATRIX_ONLY"
    for pattern in "${patterns[@]}"; do
      # shellcheck disable=SC2053 # a glob on purpose
      [[ "$id" == $pattern ]] && wanted=1
    done
    [[ $wanted -eq 1 ]] || continue
  fi
  echo "kernel-matrix: $name: fetching" >&2
  if ! fetched=$(bash "$here/fetch.sh" "$cache" "$codename" "$meta" "${modules[@]}"); then
    echo "kernel-matrix: $name: FAILED: cannot fetch the kernel (see above)" >&2
    rows+=("| $name |$(printf ' |%.0s' "${keys[@]}") fetch failed | |")
    failed=1
    continue
  fi
  mapfile -t files <<<"$fetched"
  release=${files[0]}
  tree=${files[1]%/boot/*}
  kept+=("${tree##*/}" "$release")
  initrd=$cache/initramfs/$release.cpio.gz
  log=$cache/$release$suffix.log
  label=$release${suffix:+ ${suffix#-}}
  logs+=("$label: $log")
  if ! bash "$here/initramfs.sh" "$initrd" "$job" "$keep" "${files[@]:2}"; then
    echo "kernel-matrix: $label: FAILED: cannot build the initramfs" >&2
    rows+=("| $label |$(printf ' |%.0s' "${keys[@]}") initramfs failed | |")
    failed=1
    continue
  fi

  echo "kernel-matrix: $label: booting (console: $log)" >&2
  # A guest whose kernel locked up (its watchdog ends it) or met a stale breakpoint boots once
  # more: QEMU's emulation has hung a guest waiting on an IPI, and run an int3 the kernel had
  # already patched away (an "Oops: int3" where code was being patched, on an idle CPU), one boot
  # in several, in the kernel, no test failing. The fault is printed and named in the table, so a
  # real one still shows; a second fails.
  note=""
  rm -f "$log.lockup"
  for attempt in 1 2; do
    t0=$EPOCHREALTIME
    rc=0
    boot "$log" "${files[1]}" "$initrd" "$seconds_allowed" "$args" || rc=$?
    seconds=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    status=$(tr -d '\r' <"$log" | sed -n 's/^kernel-matrix-exit \([0-9][0-9]*\)$/\1/p' | tail -n1)
    if [[ $rc -eq 124 || $rc -eq 137 ]]; then
      status="timeout after ${seconds_allowed}s"
    elif [[ -z "$status" ]] && grep -q '^kernel-matrix: boot failed' "$log"; then
      status="boot failed"
    elif [[ -z "$status" ]]; then
      status="no exit status (qemu $rc)"
    fi
    [[ "$status" == 0 ]] && break
    lockup=$(tr -d '\r' <"$log" | grep -m1 -o -E \
      'soft lockup|hard LOCKUP|rcu: INFO: rcu_[a-z]+ (self-)?detected stalls?|blocked for more than|Oops: int3' ||
      true)
    verdict=FAILED
    [[ $attempt -eq 1 && -n "$lockup" ]] && verdict="stopped (to boot again)"
    # The first report of a fault names the cause; the end shows where the guest stopped.
    first=$(tr -d '\r' <"$log" | grep -n -m1 -E \
      'BUG:|WARNING:|Oops|watchdog:|rcu: INFO|INFO: task|Kernel panic|general protection' |
      cut -d: -f1 || true)
    {
      [[ "$status" =~ ^[0-9]+$ ]] && status_text="exit status $status" || status_text=$status
      if [[ -n "$first" ]]; then
        echo "kernel-matrix: $label: the console from the first fault on (line $first):"
        tr -d '\r' <"$log" | sed -n "$first,$((first + 150))p" | sed 's/^/  | /'
      fi
      echo "kernel-matrix: $label: $verdict: $status_text; the console's end:"
      tr -d '\r' <"$log" | tail -n 40 | sed 's/^/  | /'
    } >&2
    if [[ $attempt -eq 1 && -n "$lockup" ]]; then
      cp "$log" "$log.lockup"
      note=" (second boot: the first hit a $lockup, console in $log.lockup)"
      echo "kernel-matrix: $label: the guest's kernel hit a $lockup; booting it once more" >&2
      continue
    fi
    break
  done
  if [[ "$status" != 0 ]]; then
    failed=1
  else
    echo "kernel-matrix: $label: exit 0 after ${seconds}s$note" >&2
  fi
  status+=$note
  row="| $label |"
  for key in "${keys[@]}"; do
    value=$(tr -d '\r' <"$log" | sed -n "s/^tarvi-matrix $key \(.*\)$/\1/p" | tail -n1)
    # A command that does not say which layout it saw gets how the guest booted.
    [[ $key != layout || -n $value ]] || value=$layout
    row+=" ${value//|/\\|} |"
  done
  rows+=("$row $status | $seconds |")
done
# Once every kernel is fetched, drop the packages, trees and images of kernels the meta packages
# no longer point to.
if [[ ${#kept[@]} -eq $((2 * ${#kernels[@]})) ]]; then
  for f in "$cache"/debs/* "$cache"/trees/* "$cache"/initramfs/*; do
    [[ -e "$f" ]] || continue
    base=${f##*/}
    for k in "${kept[@]}"; do
      if [[ "$base" == "$k" || "$base" == "$k".* || "$base" == "$k"_* ]]; then
        continue 2
      fi
    done
    rm -rf "$f"
  done
fi
total=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
# A run that booted nothing checked nothing.
[[ ${#rows[@]} -gt 0 ]] || die "KERNEL_MATRIX_ONLY ($KERNEL_MATRIX_ONLY) names none of the kernels"

echo
echo "| kernel |$(printf ' %s |' "${keys[@]}") status | seconds |"
echo "|---|$(printf -- '---|%.0s' "${keys[@]}")---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "console logs:"
if [[ ${#logs[@]} -gt 0 ]]; then
  printf '  %s\n' "${logs[@]}"
fi
echo "total: ${total}s"
if [[ $failed -ne 0 ]]; then
  die "some kernels failed"
fi
