#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it: its file list, lintian (nothing but
# the overridden tags of lintian.txt), the RuntimeClass it ships, the manual pages (each renders
# without a warning), the maintainer scripts (what they ask of the systemd helpers) and the
# systemd units (systemd-analyze verify, where systemd is installed).
# Usage: tests/package/check.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/tarvic_*.deb)

dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/files"
if ! diff -u "$here/files.txt" "$work/files"; then
  echo "package: file list differs" >&2
  exit 1
fi

# Overridden tags are shown (their comments, N:, are not), so an override that no longer
# matches anything is noticed too.
lintian --show-overrides "$deb" 2>&1 | grep -E '^[EWIPXO]: ' | sort >"$work/lintian" || true
if ! diff -u "$here/lintian.txt" "$work/lintian"; then
  echo "package: lintian reports differ" >&2
  exit 1
fi

# What names an installed program names the one the package installs.
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/lib/systemd/system/tarvicd.service usr/lib/systemd/system/tarvicd-fd.service \
  usr/share/containers/oci/hooks.d/tarvic-prestart.json usr/share/doc/tarvic/daemon.json; do
  if ! grep -q '/usr/bin/tarvi' "$root/$f" || grep -q '/usr/local/bin/tarvi' "$root/$f"; then
    echo "package: $f does not name the programs under /usr/bin" >&2
    exit 1
  fi
done

# The package ships the RuntimeClass that deploy/kubernetes applies, byte for byte.
if ! cmp -s "$here/../../deploy/kubernetes/runtimeclass.yaml" \
  "$root/usr/share/doc/tarvic/runtimeclass-tarvic.yaml"; then
  echo "package: runtimeclass-tarvic.yaml is not deploy/kubernetes/runtimeclass.yaml" >&2
  exit 1
fi

# Each manual page renders as man shows it, without a warning from man or groff (what lintian
# calls groff-message), and carries its hand-written part.
for prog in tarvicd tarvigrip tarvictl tarvic-runtime; do
  page=$root/usr/share/man/man1/$prog.1.gz
  if ! text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" \
    2>"$work/man.err"); then
    echo "package: man -l $prog.1.gz fails: $(cat "$work/man.err")" >&2
    exit 1
  fi
  if [[ -s $work/man.err ]]; then
    echo "package: man -l $prog.1.gz warns: $(cat "$work/man.err")" >&2
    exit 1
  fi
  for want in "^ +$prog +- " ^SYNOPSIS ^DESCRIPTION ^FILES "^SEE ALSO"; do
    if ! grep -qE -- "$want" <<<"$(col -b <<<"$text")"; then
      echo "package: $prog.1.gz lacks \"$want\"" >&2
      exit 1
    fi
  done
  # No section heading without text, and the help's own NAME and USAGE blocks do not repeat
  # the page's NAME and SYNOPSIS.
  if ! col -b <<<"$text" | awk 'NR > 1 && /^[A-Z][A-Z ]*$/ { if (head) exit 1; head = 1; next }
                               NF { head = 0 }'; then
    echo "package: $prog.1.gz has an empty section" >&2
    exit 1
  fi
  if grep -qE '^ +(NAME|USAGE):$' <<<"$(col -b <<<"$text")"; then
    echo "package: $prog.1.gz repeats the help's NAME or USAGE block" >&2
    exit 1
  fi
done

# The maintainer scripts, run with Debian's systemd helpers and systemctl replaced by stubs that
# log their calls: what each asks for each action. The calls guarded by a running systemd are
# expected only where it runs; the removal's stop is read from the script as well.
dpkg-deb -e "$deb" "$work/control"
units="tarvicd.service tarvicd-fd.service tarvicd.socket"
stubs=$work/stubs
mkdir -p "$stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  # shellcheck disable=SC2016 # expanded by the stub
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$tool" >"$stubs/$tool"
  chmod 755 "$stubs/$tool"
done
systemd=0
[[ -d /run/systemd/system ]] && systemd=1
reload="systemctl --system daemon-reload"
restart="deb-systemd-invoke try-restart tarvicd.service tarvicd-fd.service"
stop="deb-systemd-invoke stop tarvicd.socket tarvicd.service tarvicd-fd.service"
# script and arguments | calls | further calls where systemd runs
cases=(
  "postinst configure|deb-systemd-helper update-state $units|$reload"
  "postinst configure 0.1.0|deb-systemd-helper update-state $units|$reload;$restart"
  "prerm upgrade 0.2.1||"
  "prerm remove||$stop"
  "postrm remove|deb-systemd-helper disable $units|$reload"
  "postrm purge|deb-systemd-helper purge $units|$reload"
)
for c in "${cases[@]}"; do
  IFS='|' read -r run calls more <<<"$c"
  read -ra argv <<<"$run"
  script=$work/control/${argv[0]}
  if [[ ! -x $script ]]; then
    echo "package: no executable maintainer script ${argv[0]}" >&2
    exit 1
  fi
  want=$calls
  if [[ $systemd -eq 1 && -n $more ]]; then want+=${want:+;}$more; fi
  : >"$work/calls"
  # The run directory each action finds; only purge takes it away.
  rm -rf "$work/dpkg-root"
  mkdir -p "$work/dpkg-root/run/tarvicd"
  : >"$work/dpkg-root/run/tarvicd/manual.json"
  if ! DPKG_ROOT=$work/dpkg-root STUB_LOG=$work/calls PATH="$stubs:$PATH" \
    sh -e "$script" "${argv[@]:1}"; then
    echo "package: ${argv[0]} ${argv[*]:1} fails" >&2
    exit 1
  fi
  kept=1
  [[ -e $work/dpkg-root/run/tarvicd/manual.json ]] || kept=0
  if [[ $kept -ne 0 && "${argv[*]}" == "postrm purge" ]] ||
    [[ $kept -eq 0 && "${argv[*]}" != "postrm purge" ]]; then
    echo "package: ${argv[*]} kept /run/tarvicd: $kept (only purge removes it)" >&2
    exit 1
  fi
  got=$(paste -sd ';' "$work/calls")
  if [[ $got != "$want" ]]; then
    echo "package: ${argv[0]} ${argv[*]:1} calls \"$got\", want \"$want\"" >&2
    exit 1
  fi
done
if ! grep -q "$stop" "$work/control/prerm"; then
  echo "package: prerm does not stop every unit" >&2
  exit 1
fi

if command -v systemd-analyze >/dev/null; then
  # The targets and units ours name come from the host's systemd.
  cp -n /lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
  out=$(systemd-analyze verify --root="$root" tarvicd.service tarvicd.socket tarvicd-fd.service 2>&1 || true)
  if grep -q tarvic <<<"$out"; then
    echo "package: systemd-analyze verify: $out" >&2
    exit 1
  fi
else
  echo "package: systemd-analyze not installed, units not verified"
fi
echo "package: $(basename "$deb") checked"
