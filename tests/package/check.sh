#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it: its file list, lintian (no errors),
# and the systemd units (systemd-analyze verify, where systemd is installed).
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

if ! lint=$(lintian --fail-on error "$deb" 2>&1); then
  echo "$lint" >&2
  echo "package: lintian reports errors" >&2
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
