#!/usr/bin/env bash
# Configures and builds one configuration: build.sh <dir> [release|asan]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/release}
kind=${2:-release}
jobs=${JOBS:-$(nproc)}

case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEE_WERROR=ON) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTEE_SANITIZE=ON -DTEE_WERROR=ON) ;;
  *) echo "build.sh: unknown kind $kind" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
