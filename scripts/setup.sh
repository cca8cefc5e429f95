#!/usr/bin/env bash
# setup.sh [build|test]: installs the Debian packages a job needs; packages already present
# are left alone, so a second run costs nothing.
#   build  what building and running the library and `nura` need (the main job; nlohmann-json for
#          the JSON of `nura dbg --json` and of `nura dap`, Boost's headers for the HTTP and WebSocket
#          of `nura web`, and npm for the plotting package its page embeds)
#   test   build's packages plus the test frameworks, the reference libraries the tests and
#          benchmarks compare with, clang for the fuzzers and the servers the benchmarks start, and
#          MinGW-w64 with Wine for the Windows build and its tests, and clang-format and clang-tidy for
#          the format and lint checks (scripts/lint.sh)
set -euo pipefail
group=${1:-test}
packages=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libboost-dev)
# A Node from elsewhere is kept as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
if [ "$group" = test ]; then
  packages+=(
    clang clang-format clang-tidy libgtest-dev libgmock-dev libbenchmark-dev redis-server libmimalloc-dev
    libssl-dev libxml2-dev libexpat1-dev libpugixml-dev libtinyxml2-dev libmuparser-dev libcoin-dev iproute2
    chromium
    g++-mingw-w64-x86-64-posix googletest wine wine64
  )
  # Node also runs nura dap's tests, the VS Code extension package and the inspector's browser
  # tests (which drive Debian's chromium, never a browser of their own).
elif [ "$group" != build ]; then
  echo "usage: setup.sh [build|test]" >&2
  exit 2
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The inspector's page embeds uPlot from the lock file's exact version; the test group also gets
# playwright-core for the browser tests. No install scripts run (none downloads a browser).
root=$(cd "$(dirname "$0")/.." && pwd)
web="$root/tools/web"
want="$web/node_modules/uplot/package.json"
[ "$group" = test ] && want="$web/node_modules/playwright-core/package.json"
# node_modules newer than the lock file and holding what the group needs is left as it is.
if [ ! -f "$want" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  omit=(--omit=dev); [ "$group" = test ] && omit=()
  if ! (cd "$web" && npm ci "${omit[@]}" --ignore-scripts --no-audit --no-fund --loglevel=error); then
    # The main job still builds: nura web's page is then built without its plots.
    [ "$group" = test ] && exit 1
    echo "setup.sh: npm ci failed in tools/web; nura web is built without its plots" >&2
  fi
fi
