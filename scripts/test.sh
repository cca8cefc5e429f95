#!/usr/bin/env bash
# The test job: unit tests in a normal build, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threading tests under ThreadSanitizer, and every
# fuzz target for a short bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${NURA_FUZZ_SECONDS:-20}
bash "$root/scripts/setup.sh"

echo "== normal build =="
bash "$root/scripts/build.sh" "$root/build/debug" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURA_BENCH=ON
(cd "$root/build/debug" && ctest --output-on-failure -j 2)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DNURA_SANITIZE=address,undefined -DNURA_TOOLS=OFF
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j 2)

if [ -d "$root/tests/threading" ]; then
  echo "== ThreadSanitizer (threading tests) =="
  NURA_TARGETS=nura_test_threading bash "$root/scripts/build.sh" "$root/build/tsan" \
    -DCMAKE_BUILD_TYPE=Debug -DNURA_SANITIZE=thread -DNURA_TOOLS=OFF
  (cd "$root/build/tsan" && ctest --output-on-failure -L '^threading$')
fi

echo "== fuzzers (${fuzz_seconds}s each) =="
CXX=clang++ bash "$root/scripts/build.sh" "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURA_FUZZ=ON -DNURA_TESTS=OFF -DNURA_TOOLS=OFF
shopt -s nullglob
for f in "$root"/build/fuzz/fuzz/nura_fuzz_*; do
  name=$(basename "$f")
  corpus="$root/build/fuzz/corpus/$name"; mkdir -p "$corpus"
  seeds="$root/fuzz/corpus/${name#nura_fuzz_}"
  echo "-- $name"
  if [ -d "$seeds" ]; then
    "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "$seeds" 2>&1 | tail -n 3
  else
    "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  fi
done
echo "all test stages passed"
