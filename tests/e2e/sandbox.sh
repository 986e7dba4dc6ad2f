#!/usr/bin/env bash
# Runs a command inside a fresh PID + mount namespace with a private tmpfs on /run, so the
# daemon only ever sees (and changes the affinity of) the sandbox's own tasks, and its fixed
# paths under /run are private. Usage: sandbox.sh [--timeout SECONDS] command [args...]
set -euo pipefail

timeout_s=${SANDBOX_TIMEOUT:-600}
if [[ "${1:-}" == "--timeout" ]]; then
  timeout_s=$2
  shift 2
fi
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--timeout SECONDS] command [args...]" >&2
  exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "sandbox: needs root (PID and mount namespaces)" >&2
  exit 77
fi

# /etc is the host's: the hook's settings file there would change every container's policy.
had_settings=0
[[ -e /etc/tarvic ]] && had_settings=1
# The inner shell is PID 1 of the new namespace: when it exits, every task in it is killed.
rc=0
timeout --kill-after=10 "$timeout_s" \
  unshare --pid --fork --mount-proc --mount --propagation private \
  bash -c '
    set -e
    mount -t tmpfs -o mode=0755 tarvi-run /run
    mkdir -p /run/runc /run/lock
    export TARVI_SANDBOX=1
    exec "$@"
  ' sandbox "$@" || rc=$?
if [[ $had_settings -eq 0 && -e /etc/tarvic ]]; then
  echo "sandbox: the command wrote the host's /etc/tarvic; give tests scratch paths" >&2
  [[ $rc -ne 0 ]] || rc=1
fi
exit "$rc"
