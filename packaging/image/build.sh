#!/usr/bin/env bash
# Builds the node image tarvic:<version> from a build tree: the Debian package made by the
# build's package target, installed with its dependencies into a minimal Debian 12 root file
# system (mmdebstrap, essential packages only, no documentation, locales or apt caches), plus
# the node installer tarvic-node. Writes a docker-archive that `docker load` and `podman load`
# read and prints its path as the last line. Needs root (mmdebstrap's root mode), mmdebstrap
# and buildah; buildah keeps its storage in a temporary directory, no engine's store is used.
# Usage: packaging/image/build.sh [--out DIR] [--deb FILE] [--reuse] [BUILD_DIR]
# (defaults: BUILD_DIR build/, DIR BUILD_DIR/image; --deb: that package instead of BUILD_DIR's;
# --reuse: keep an archive newer than the build's programs and packaging/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

out=
build=
deb=
reuse=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --reuse) reuse=1; shift ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "image: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "${build:-$src/build}" && pwd)
out=${out:-$build/image}
if [[ $reuse == 1 && -z "$deb" ]]; then
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  archive=$out/tarvic-$version.tar
  if [[ -f "$archive" ]] && [[ -z $(find "$build"/bin/{tarvicd,tarvigrip,tarvictl,tarvic-runtime} \
    "$src/packaging" -newer "$archive" -print -quit) ]]; then
    echo "image: $archive is newer than its inputs, kept" >&2
    echo "$archive"
    exit 0
  fi
fi
for tool in mmdebstrap buildah cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "image: $tool not found (scripts/setup.sh --tests)" >&2; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "image: needs root (mmdebstrap --mode=root)" >&2; exit 1; }

work=$(mktemp -d /var/tmp/tarvic-image.XXXXXX)
bah=(buildah --root "$work/storage" --runroot "$work/runroot" --storage-driver vfs)
cleanup() {
  if [[ -n "${ctr:-}" ]]; then "${bah[@]}" rm "$ctr" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export TMPDIR=$work

start=$SECONDS
if [[ -z "$deb" ]]; then
  (cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
  deb=$(ls "$work"/deb/tarvic_*.deb)
fi
version=$(dpkg-deb -f "$deb" Version)
# The same Debian archive and suites as this machine's, so the libraries the package was
# linked against are the ones installed.
mirror=()
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  mirror=(/etc/apt/sources.list.d/debian.sources)
fi
# Its own mount namespace: whatever mmdebstrap mounts goes away with it, even when it fails.
# Merged /usr through usr-is-merged (the hook) rather than usrmerge, which brings perl; apt
# outside the root hands dpkg inside it the package's path, which the automount hook provides.
# shellcheck disable=SC2016 # the hooks expand $1 themselves
unshare --mount --propagation private \
mmdebstrap --quiet --mode=root --variant=essential --include="$deb" \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --setup-hook='mkdir -p "$1"/etc/apt/preferences.d && printf "Package: usrmerge\nPin: release *\nPin-Priority: -1\n" >"$1"/etc/apt/preferences.d/tarvic-image' \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount --dpkgopt=force-unsafe-io \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/lintian/*' \
  --dpkgopt='path-exclude=/usr/lib/x86_64-linux-gnu/gconv/*' \
  --customize-hook="copy-in $here/tarvic-node /usr/local/bin" \
  --customize-hook='rm -rf "$1"/etc/apt/preferences.d/tarvic-image "$1"/var/cache/debconf/*-old "$1"/var/lib/dpkg/*-old "$1"/var/log/*' \
  bookworm "$work/rootfs.tar" "${mirror[@]}" >&2

ctr=$("${bah[@]}" from scratch)
"${bah[@]}" add --quiet "$ctr" "$work/rootfs.tar" / >/dev/null
"${bah[@]}" config --cmd /usr/bin/tarvicd \
  --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  --label org.opencontainers.image.title=tarvic \
  --label org.opencontainers.image.version="$version" "$ctr"
mkdir -p "$out"
archive=$out/tarvic-$version.tar
rm -f "$archive"
"${bah[@]}" commit --quiet --format docker --rm "$ctr" \
  "docker-archive:$archive:tarvic:$version" >/dev/null
ctr=
echo "image: tarvic:$version, $(du -m "$archive" | cut -f1) MB, built in $((SECONDS - start)) s" >&2
echo "$archive"
