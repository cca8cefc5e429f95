#!/usr/bin/env bash
# The main job: installs what is missing, builds the release tree and runs `nura demo`, whose last
# step starts `nura sim` on a free loopback port and runs a `nura dbg` session against it (every wait
# in it is bounded, so the step ends within seconds).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" build
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DNURA_TESTS=OFF
cd "$root"
"$root/build/release/nura" demo
