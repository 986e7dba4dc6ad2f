#!/usr/bin/env bash
# Writes OUT, a gzipped newc initramfs with the static busybox, the guest init beside this
# script (and the systemd boot it sources), JOB as /job, KEEP (directories of the host the guest
# must see, one a line) as /keep
# and each MODULE (uncompressed: busybox insmod reads plain .ko only) under
# /modules in the order given. Needs root for the console node.
# Usage: initramfs.sh OUT JOB KEEP [MODULE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
job=$2
keep=$3
shift 3

busybox=/usr/bin/busybox
[[ -x "$busybox" ]] || busybox=/bin/busybox
if [[ ! -x "$busybox" ]] || ldd "$busybox" >/dev/null 2>&1; then
  echo "kernel-matrix: needs a statically linked busybox (busybox-static)" >&2
  exit 1
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,share,modules}
cp "$busybox" "$stage/bin/busybox"
install -m 755 "$here/init" "$stage/init"
install -m 644 "$here/systemd-root" "$stage/systemd-root"
install -m 644 "$job" "$stage/job"
install -m 644 "$keep" "$stage/keep"
mknod -m 600 "$stage/dev/console" c 5 1
i=0
for m in "$@"; do
  i=$((i + 1))
  name=${m##*/}
  name=${name%%.ko*}
  dest=$stage/modules/$(printf '%02d' "$i")-$name.ko
  case $m in
    *.ko.xz) xz -dc "$m" >"$dest" ;;
    *.ko.zst) zstd -qdc "$m" >"$dest" ;;
    *.ko) cp "$m" "$dest" ;;
    *)
      echo "kernel-matrix: not a module: $m" >&2
      exit 1
      ;;
  esac
done
(cd "$stage" && find . -mindepth 1 | sort | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) |
  gzip -1 >"$out.new"
mv "$out.new" "$out"
