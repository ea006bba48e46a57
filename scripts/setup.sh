#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests (slowhttptest drives the slow clients of
# one of them, nginx fronts the replicas of another) and a local run need; `setup.sh bench` also
# installs what scripts/bench.sh drives: the load generator and the profiler. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

# clang (14) and libclang-rt-14-dev (libFuzzer and clang's sanitizer runtimes) build the fuzz
# targets of fuzz/.
packages=(
  build-essential g++ clang cmake pkg-config clang-format
  libboost-dev libcurl4-openssl-dev libre2-dev rapidjson-dev libmariadb-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  mariadb-server mariadb-client curl slowhttptest
)
# The package and its units: dpkg-dev (dpkg-shlibdeps) and file give the .deb its runtime
# dependencies; systemd gives systemd-analyze, which checks the units, and
# systemd-socket-activate, which hands a listening socket over in the socket activation tests
# (no running systemd is needed).
packages+=(dpkg-dev file systemd)
# The package's policy: help2man writes the manual page from `talvero-api --help` at build time;
# lintian checks the .deb against Debian policy in the package tests; man-db gives man, through
# which systemd-analyze verify finds the manual page the units name.
packages+=(help2man lintian man-db)
# promtool checks the admin listener's metrics page; one test runs the Prometheus server too.
packages+=(prometheus)
# doxygen builds the API reference (Doxyfile), which the tests build with warnings as errors.
packages+=(doxygen)
# The container image: buildah builds it from scratch (scripts/image.sh; its policy and
# storage come with it), ca-certificates gives the CA bundle the image holds.
packages+=(buildah ca-certificates)
# The Kubernetes manifests' check (deploy/kubernetes/check) runs on Node.js with packages that
# npm installs; Debian's nodejs (18) and npm do, unless a Node.js with its own npm is there.
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# nginx fronts the service's replicas in the rollout test (deploy/nginx), which runs it as the
# test's own process on loopback ports.
packages+=(nginx)
if [ "${1:-}" = bench ]; then
  packages+=(wrk valgrind procps iproute2)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
