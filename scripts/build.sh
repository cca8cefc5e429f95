#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds one build tree with Ninja.
# NURA_TARGETS="a b" limits the build to those targets.
set -euo pipefail
dir=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
targets=()
for t in ${NURA_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
