#!/usr/bin/env bash
# Makes one of Debian's kernels ready to boot from CACHE: resolves META (a meta package such as
# linux-image-rt-amd64) in release CODENAME through a private apt configuration whose sources are
# the machine's own Debian entries, renamed to CODENAME; downloads and extracts the unsigned
# image package; then finds the modules that MODULE... need, in load order, skipping those built
# in. A missing or damaged download or tree is fetched again. Prints the kernel release, the
# vmlinuz path and then one module path per line. Never touches the host's apt state.
# Usage: fetch.sh CACHE CODENAME META MODULE...
# KERNEL_MATRIX_REFRESH: hours after which the package lists are fetched again (24).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Absolute: apt reads relative directories as under its own.
mkdir -p "$1"
cache=$(cd "$1" && pwd)
codename=$2
meta=$3
shift 3
wanted=("$@")
refresh_hours=${KERNEL_MATRIX_REFRESH:-24}

say() { echo "kernel-matrix: $codename $meta: $*" >&2; }
die() {
  say "$*"
  exit 1
}
trap 'die "failed: $BASH_COMMAND (line $LINENO)"' ERR

# The private apt: its own sources, lists, archives and an empty status, so the host's packages
# neither pin nor hide anything and nothing of the host's apt state changes.
apt_dir=$cache/apt/$codename
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/preferences.d" "$apt_dir/lists/partial" \
  "$apt_dir/cache/archives/partial"
# Left untouched when already empty: a new mtime would make apt rebuild its caches.
for f in "$apt_dir/status" "$apt_dir/sources.list"; do
  [[ -f "$f" && ! -s "$f" ]] || : >"$f"
done
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::Etc::Preferences=$apt_dir/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache"
  # A host may switch apt's binary caches off; here they save rebuilding them on every query.
  -o "Dir::Cache::pkgcache=pkgcache.bin"
  -o "APT::Architecture=amd64"
  -o "APT::Architectures=amd64"
  -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=root"
)

# The machine's release and its Debian archive entries; the archive addresses and keyrings come
# from there, never from this repository.
# shellcheck source=/dev/null
host_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n "$host_codename" ]] || die "no VERSION_CODENAME in /etc/os-release"
sources=$apt_dir/debian.sources.new
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [[ -f "$f" ]]; then
    oneline=1
    [[ "$f" != *.sources ]] || oneline=0
    awk -v oneline="$oneline" -v from="$host_codename" -v to="$codename" -f "$here/sources.awk" "$f"
  fi
done >"$sources"
[[ -s "$sources" ]] ||
  die "the machine's apt sources have no Debian entry (main) for $host_codename, -updates or -security"
stamp=$apt_dir/lists.updated
if ! cmp -s "$sources" "$apt_dir/sources.list.d/debian.sources"; then
  mv "$sources" "$apt_dir/sources.list.d/debian.sources"
  rm -f "$stamp"
else
  rm -f "$sources"
fi

# update_lists [fresh]: fetches the package lists; fresh drops the old ones first (apt keeps
# damaged lists whose Release did not change).
update_lists() {
  say "fetching the package lists"
  rm -f "$stamp"
  if [[ "${1:-}" == fresh ]]; then
    rm -rf "$apt_dir/lists" "$apt_dir/cache/pkgcache.bin"
    mkdir -p "$apt_dir/lists/partial"
  fi
  apt-get "${apt_opts[@]}" -qq update >&2 || return 1
  touch "$stamp"
}
if [[ ! -f "$stamp" || -n $(find "$stamp" -mmin +$((refresh_hours * 60))) ]]; then
  update_lists || update_lists fresh || die "apt-get update failed (see above)"
fi

# show PACKAGE: the record of PACKAGE's candidate version, empty when unknown.
show() { apt-cache "${apt_opts[@]}" show --no-all-versions "$1" 2>/dev/null || true; }
# field NAME: the field NAME of the record on stdin.
field() { awk -v f="$1" 'index($0, f ": ") == 1 { print substr($0, length(f) + 3); exit }'; }
resolve() {
  local record
  image=$(show "$meta" | field Depends | tr ',' '\n' |
    sed -n 's/^ *\(linux-image-[^ ]*\).*/\1/p' | head -n1)
  [[ -n "$image" ]] || return 1
  package=$image-unsigned
  record=$(show "$package")
  version=$(field Version <<<"$record")
  sha256=$(field SHA256 <<<"$record")
  filename=$(field Filename <<<"$record")
  [[ -n "$version" && -n "$sha256" && -n "$filename" ]]
}
# Lists that went missing or bad since the last update get one fresh fetch.
if ! resolve; then
  update_lists fresh || die "apt-get update failed (see above)"
  resolve || die "cannot resolve $meta to an unsigned image package in $codename"
fi
say "$meta -> $image -> $package $version"

deb_dir=$cache/debs
deb=$deb_dir/${filename##*/}
tree=$cache/trees/${package}_$version
manifest=$tree.sha256

deb_ok() { [[ -f "$deb" ]] && echo "$sha256  $deb" | sha256sum --quiet -c - >/dev/null 2>&1; }
download() {
  mkdir -p "$deb_dir"
  rm -f "$deb"
  say "downloading $package $version"
  (cd "$deb_dir" && apt-get "${apt_opts[@]}" -qq download "$package=$version" >&2) || return 1
  deb_ok || die "$deb does not match the archive's checksum"
}
extract() {
  if ! deb_ok; then
    # The archive may have moved on since the lists were fetched: refresh them once.
    download || { update_lists fresh && resolve && download; } || die "cannot download $package"
  fi
  say "extracting ${deb##*/}"
  rm -rf "$tree" "$tree.new" "$manifest"
  mkdir -p "$tree.new"
  dpkg-deb -x "$deb" "$tree.new" || die "cannot extract $deb"
  (cd "$tree.new" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$manifest.new"
  mv "$tree.new" "$tree"
  mv "$manifest.new" "$manifest"
}

# Module names compare with - and _ alike.
norm() {
  local n=${1##*/}
  n=${n%%.ko*}
  echo "${n//-/_}"
}
# names: each module path of stdin as "NAME PATH".
names() {
  awk '{ n = $0; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n); print n, $0 }'
}
# lookup NAME: the path of NAME in an index from names on stdin.
lookup() {
  awk -v n="$1" '$1 == n { print substr($0, length(n) + 2); exit }'
}

# select_files: sets release, vmlinuz and the ordered modules from the manifest of the package's
# files. Returns 1 if the tree lacks its kernel, 2 if a wanted module is not in the package.
select_files() {
  local files m
  [[ -d "$tree" && -f "$manifest" ]] || return 1
  files=$(cut -c67- "$manifest")
  moddir=$(sed -n 's|^\(\./\(usr/\)\{0,1\}lib/modules/[^/]*\)/modules\.builtin$|\1|p' <<<"$files")
  [[ -n "$moddir" && $(wc -l <<<"$moddir") -eq 1 ]] || return 1
  release=${moddir##*/}
  moddir=$tree/${moddir#./}
  vmlinuz=$tree/boot/vmlinuz-$release
  [[ -f "$vmlinuz" && -f "$moddir/modules.builtin" ]] || return 1
  module_index=$(grep -E '/kernel/.*\.ko(\.xz|\.zst)?$' <<<"$files" |
    awk -v t="$tree/" '{ print t substr($0, 3) }' | names)
  builtin_index=$(names <"$moddir/modules.builtin")
  declare -gA seen=()
  modules=()
  builtins=()
  for m in "${wanted[@]}"; do
    add_module "$(norm "$m")" || return 2
  done
}
# add_module NAME: appends NAME's dependencies, then NAME, unless built in or already there.
add_module() {
  local name=$1 path dep
  [[ -z "${seen[$name]:-}" ]] || return 0
  seen[$name]=1
  if [[ -n $(lookup "$name" <<<"$builtin_index") ]]; then
    builtins+=("$name")
    return 0
  fi
  path=$(lookup "$name" <<<"$module_index")
  if [[ -z "$path" ]]; then
    say "module $name is neither built into $release nor shipped with it"
    return 1
  fi
  # A damaged file shows in verify.
  for dep in $(modinfo -F depends "$path" 2>/dev/null | tr ',' ' '); do
    add_module "$(norm "$dep")" || return 1
  done
  modules+=("$path")
}
# verify: the files the guest will use are in the manifest taken at extraction and still match it.
verify() {
  local f lines paths=()
  [[ -f "$manifest" ]] || return 1
  for f in "$vmlinuz" "$moddir/modules.builtin" "${modules[@]}"; do
    paths+=("./${f#"$tree"/}")
  done
  lines=$(printf '%s\n' "${paths[@]}" |
    awk 'NR == FNR { want[$0] = 1; next } substr($0, 67) in want' - "$manifest")
  [[ $(grep -c . <<<"$lines") -eq ${#paths[@]} ]] &&
    (cd "$tree" && sha256sum --quiet -c - <<<"$lines" >/dev/null 2>&1)
}

# check_tree: select_files, then verify; 3 when verify fails.
check_tree() {
  select_files || return
  verify || return 3
}
rc=0
check_tree || rc=$?
if [[ $rc -eq 1 || $rc -eq 3 ]]; then
  [[ -d "$tree" ]] && say "the cached tree lacks a file it needs or does not match; extracting it again"
  extract
  rc=0
  check_tree || rc=$?
  [[ $rc -ne 1 ]] || die "the package has no single kernel with vmlinuz and modules.builtin"
  [[ $rc -ne 3 ]] || die "the extracted tree does not match its own checksums"
fi
[[ $rc -eq 0 ]] || die "no modules to mount the share in $release (see above)"
# Only what the guests use stays extracted (a few MB instead of hundreds); the package stays
# for the rest. A later run that wants another module misses its file and extracts again.
find "$tree" -type f -print0 |
  { grep -zvxF -e "$vmlinuz" -e "$moddir/modules.builtin" "${modules[@]/#/-e}" || true; } |
  xargs -0r rm -f
find "$tree" -mindepth 1 -type d -empty -delete
say "$release: built in: ${builtins[*]:-none}; modules: $(for m in "${modules[@]}"; do norm "$m"; done | tr '\n' ' ')"
echo "$release"
echo "$vmlinuz"
printf '%s\n' "${modules[@]}"
