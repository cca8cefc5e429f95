#!/usr/bin/env bash
# The test job: the format check, unit tests in a normal clang build and clang-tidy over its
# compile database, again under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded
# suites under ThreadSanitizer, and every fuzz target for a short bounded time. Any failure,
# finding, sanitizer report or fuzzer finding fails it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${NURA_FUZZ_SECONDS:-20}
bash "$root/scripts/setup.sh" test
# Before any build, so that a format slip fails in seconds.
bash "$root/scripts/lint.sh" format
# CI never skips a comparison with a reference library, and warnings are errors there.
strict=(-DNURA_REQUIRE_REFERENCES=ON -DNURA_WERROR=ON)

# The normal build uses clang, whose thread-safety analysis checks the lock annotations
# (errors, as every warning here); the sanitizer builds use gcc, so both compilers
# build the whole tree warnings-clean.
echo "== normal build (clang, lock analysis) =="
# The compiler is named in the options, not the environment, so that a tree configured
# earlier with another compiler is configured afresh.
bash "$root/scripts/build.sh" "$root/build/debug" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURA_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${strict[@]}"
(cd "$root/build/debug" && ctest --output-on-failure -j 2 -LE '^(browser|page)$')
# The inspector's page: its pure modules under Node's test runner, ESLint over the page and the
# VS Code extension; then the page in Debian's chromium against nura web and nura sim (skipped
# without a browser).
echo "== the inspector's page: Node unit tests and ESLint =="
(cd "$root/build/debug" && ctest --output-on-failure -L '^page$')
echo "== browser tests =="
(cd "$root/build/debug" && ctest --output-on-failure -L '^browser$')
# The library's and the tools' sources through the normal build's compile database, one
# clang-tidy per core.
bash "$root/scripts/lint.sh" tidy "$root/build/debug"

# Windows x86-64: the library, the tests and the tool cross-built with MinGW-w64 (posix thread
# model), every test case run under Wine (a crash fails it; a minute per case at most), then a
# Windows game served on loopback and attached by the Linux and the Windows nura dbg.
# The cross build is optimised like RelWithDebInfo but carries no debug information: nothing reads
# it under Wine (a crash fails its case without a debugger), and it is about a third of the
# build's compile time (half of it for the files that include Boost.Beast) and most of its size.
echo "== Windows (MinGW-w64 cross build, tests under Wine) =="
bash "$root/scripts/build.sh" "$root/build/mingw" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DNURA_WERROR=ON
# shellcheck source=wine.sh
source "$root/scripts/wine.sh"
(cd "$root/build/mingw" && NURA_SOAK_SECONDS=5 ctest --output-on-failure -j 2 -LE '^(browser|dap|page)$')
bash "$root/scripts/wine-e2e.sh" "$root/build/debug" "$root/build/mingw"
bash "$root/scripts/wine-e2e-dap.sh" "$root/build/mingw/bin/nura.exe"
wineserver -k 2>/dev/null || true

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DNURA_SANITIZE=address,undefined \
  -DNURA_TOOLS=OFF "${strict[@]}"
# The churn soak (tests/soak) runs 10 s in the normal build and 30 s under each sanitizer.
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 NURA_SOAK_SECONDS=30 ctest --output-on-failure -j 2)
# nura dap and nura sim as processes under the sanitizers: an editor that disconnects or dies
# while the game is held leaves a game that runs on and exits cleanly, leaking nothing. The
# gateway of nura web (its threads and its tabs' connections) is checked the same way, its soak
# of tabs that flood, stall and vanish for 30 s.
echo "== nura dap, nura web's gateway and nura sim under AddressSanitizer =="
cmake -S "$root" -B "$root/build/asan" -DNURA_TOOLS=ON >/dev/null
cmake --build "$root/build/asan" -j "$(nproc)" --target nura nura_test_web
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 NURA_SOAK_SECONDS=30 ctest --output-on-failure -R '^(dap/adapter|web/Gateway.*)$')

# The suites whose code runs on several threads at once.
tsan_suites=(threading memory platform exceptions network debugger client soak)
tsan_targets=() tsan_labels=()
for s in "${tsan_suites[@]}"; do
  if [ -d "$root/tests/$s" ]; then
    tsan_targets+=("nura_test_$s"); tsan_labels+=("$s")
  fi
done
if [ ${#tsan_targets[@]} -gt 0 ]; then
  echo "== ThreadSanitizer (${tsan_suites[*]}) =="
  NURA_TARGETS="${tsan_targets[*]}" bash "$root/scripts/build.sh" "$root/build/tsan" \
    -DCMAKE_BUILD_TYPE=Debug -DNURA_SANITIZE=thread -DNURA_TOOLS=OFF "${strict[@]}"
  labels=$(IFS='|'; echo "${tsan_labels[*]}")
  (cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1 NURA_SOAK_SECONDS=30 ctest --output-on-failure -L "^($labels)\$")
  # nura dap's reader thread, the client library's receive thread, the gateway's threads and the
  # game's threads together.
  echo "== nura dap, nura web's gateway and nura sim under ThreadSanitizer =="
  cmake -S "$root" -B "$root/build/tsan" -DNURA_TOOLS=ON >/dev/null
  cmake --build "$root/build/tsan" -j "$(nproc)" --target nura nura_test_web
  (cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1 NURA_SOAK_SECONDS=30 ctest --output-on-failure -R '^(dap/adapter|web/Gateway.*)$')
fi

echo "== fuzzers (${fuzz_seconds}s each) =="
CXX=clang++ bash "$root/scripts/build.sh" "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURA_FUZZ=ON -DNURA_WERROR=ON \
  -DNURA_TESTS=OFF -DNURA_TOOLS=OFF
shopt -s nullglob
# Each fuzzer is one process on one core, so they run one per core at a time: each still has its
# whole time, and the stage takes half as long on two cores.
run_fuzzer() {
  local f=$1 name corpus artifacts log seeds
  name=$(basename "$f")
  corpus="$root/build/fuzz/corpus/$name"
  artifacts="$root/build/fuzz/artifacts/$name/"  # crash reproducers stay out of the source tree
  log="$root/build/fuzz/$name.log"
  mkdir -p "$corpus" "$artifacts"
  local inputs=("$corpus")
  seeds="$root/fuzz/corpus/${name#nura_fuzz_}"
  [ -d "$seeds" ] && inputs+=("$seeds")
  local status=0
  "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -artifact_prefix="$artifacts" \
    -print_final_stats=1 "${inputs[@]}" >"$log" 2>&1 || status=$?
  echo "$status" >"$root/build/fuzz/$name.status"
}
fuzzers=("$root"/build/fuzz/fuzz/nura_fuzz_*)
for f in "${fuzzers[@]}"; do
  rm -f "$root/build/fuzz/$(basename "$f").status"
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  run_fuzzer "$f" &
done
wait
failed=()
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  log="$root/build/fuzz/$name.log"
  echo "-- $name"
  if [ "$(cat "$root/build/fuzz/$name.status" 2>/dev/null || echo missing)" = 0 ]; then
    grep -E '^stat::number_of_executed_units|^Done ' "$log" || tail -n 2 "$log"
  else
    echo "   FAILED: the whole log follows; reproducers in $root/build/fuzz/artifacts/$name/"
    cat "$log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
echo "all test stages passed"
