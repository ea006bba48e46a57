#!/usr/bin/env bash
# The container image of talvero-api (deploy/container/Containerfile), built from scratch out of
# files of this machine, so that no base image and no registry is needed.
#
#   image.sh context BINARY DIR         writes DIR/Containerfile and the image's tree, DIR/rootfs
#   image.sh build BINARY TAG [OPTION]  builds the image TAG with buildah; OPTIONs go to buildah
#                                       itself (default: --storage-driver vfs)
#
# The tree holds BINARY as /usr/bin/talvero-api, every shared library that ldd finds it (and the
# database client's authentication plugins) loading, at the paths the loader looks in, the CA
# bundle, and deploy/container/etc (passwd, group, nsswitch.conf). The tests build the image
# with this script too, so the image they run is the one this script makes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '5,6p' "$0" | sed 's/^#  //' >&2
  exit 2
}

# The files that `ldd` names for each of its arguments, one a line: the libraries and the loader.
libraries() {
  local file
  for file in "$@"; do
    if ldd "$file" | grep -q 'not found'; then
      echo "image: a library of $file is not found:" >&2
      ldd "$file" | grep 'not found' >&2
      exit 1
    fi
    ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
  done | sort -u
}

# Copies the file at `path` into the tree `tree` under its directory's real path (with /usr
# merged, /lib/x86_64-linux-gnu lands in /usr/lib/x86_64-linux-gnu), following links, with the
# mode `mode` (default 0644: of the libraries only the loader is to be executed).
put() {
  local path=$1 tree=$2 mode=${3:-0644} dir
  dir=$(cd "$(dirname "$path")" && pwd -P)
  install -D -m "$mode" "$path" "$tree$dir/$(basename "$path")"
}

context() {
  local binary=$1 dir=$2 tree plugins=() lib link
  [ -x "$binary" ] || { echo "image: $binary is no executable" >&2; exit 1; }
  tree=$dir/rootfs
  rm -rf "$tree"
  mkdir -p "$tree"
  install -D -m 0755 "$binary" "$tree/usr/bin/talvero-api"
  # The client library loads these at a login whose server asks for them (caching_sha2_password
  # is a MySQL 8 server's default); ldd cannot see them.
  if command -v mariadb_config >/dev/null; then
    plugins=("$(mariadb_config --plugindir)"/*.so)
    for lib in "${plugins[@]}"; do put "$lib" "$tree"; done
  fi
  for lib in $(libraries "$binary" "${plugins[@]}"); do put "$lib" "$tree"; done
  put "$(ldd "$binary" | awk '$1 ~ /^\// { print $1 }')" "$tree" 0755
  # The loader's and the libraries' own paths, as the binary names them, where /usr is merged.
  for link in lib lib64; do
    if [ -L "/$link" ] && [ -d "$tree/usr/$link" ]; then ln -s "usr/$link" "$tree/$link"; fi
  done
  put /etc/ssl/certs/ca-certificates.crt "$tree"
  install -m 0644 "$root"/deploy/container/etc/{passwd,group,nsswitch.conf} "$tree/etc/"
  cp "$root/deploy/container/Containerfile" "$dir/Containerfile"
}

build() {
  local binary=$1 tag=$2 options
  shift 2
  options=("$@")
  [ ${#options[@]} -gt 0 ] || options=(--storage-driver vfs)
  build_dir=$(mktemp -d)
  trap 'rm -rf "$build_dir"' EXIT
  context "$binary" "$build_dir"
  # chroot isolation: nothing is run inside the image while it builds, and it needs no user
  # namespaces.
  buildah "${options[@]}" build --quiet --isolation chroot -f "$build_dir/Containerfile" \
    -t "$tag" "$build_dir"
}

case "${1:-}" in
  context) [ $# -eq 3 ] || usage; context "$2" "$3" ;;
  build) [ $# -ge 3 ] || usage; build "${@:2}" ;;
  *) usage ;;
esac
