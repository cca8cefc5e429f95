#!/usr/bin/env bash
# soak.sh SECONDS [normal|asan|tsan]: builds the churn soak in the chosen tree
# (build/debug, build/asan or build/tsan) and runs it for SECONDS. NURA_SOAK_SEED
# repeats a run; the seed is printed with the figures and with every failure.
set -euo pipefail
seconds=${1:?usage: soak.sh SECONDS [normal|asan|tsan]}
kind=${2:-normal}
root=$(cd "$(dirname "$0")/.." && pwd)
strict=(-DNURA_REQUIRE_REFERENCES=ON -DNURA_WERROR=ON)
case "$kind" in
  # The normal tree is a clang tree, as scripts/test.sh makes it.
  normal) dir=$root/build/debug
    options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=$root/build/asan; options=(-DCMAKE_BUILD_TYPE=Debug -DNURA_SANITIZE=address,undefined) ;;
  tsan) dir=$root/build/tsan; options=(-DCMAKE_BUILD_TYPE=Debug -DNURA_SANITIZE=thread) ;;
  *) echo "unknown build kind: $kind (normal, asan or tsan)" >&2; exit 2 ;;
esac
NURA_TARGETS=nura_test_soak bash "$root/scripts/build.sh" "$dir" "${options[@]}" "${strict[@]}"
export NURA_SOAK_SECONDS=$seconds
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
exec "$dir/tests/nura_test_soak"
