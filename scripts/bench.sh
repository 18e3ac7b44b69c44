#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds korvane-bench in Release (the release preset) and prints its table:
# exchange rate, CPU, added latency, the silent wait and memory, each next to
# the floor of the pseudo-terminal, and korvane serve's readings through a
# mosquitto it starts, next to the library's exchanges on the same line.
# About two minutes; not part of the tests.
#   scripts/bench.sh            the full run
#   scripts/bench.sh --quick    a short smoke run
# KORVANE_BENCH_BUILD=DIR builds in DIR instead of build/release.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# shellcheck source=scripts/ci/lib.sh
source scripts/ci/lib.sh
need_packages cmake ninja-build g++ googletest libgtest-dev libgmock-dev pkg-config \
  "${tool_packages[@]}" "${gateway_test_packages[@]}"

if [ -n "${KORVANE_BENCH_BUILD:-}" ]; then
  build=$KORVANE_BENCH_BUILD
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON >/dev/null
else
  build=build/release
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target korvane-bench -j "$(jobs)"
exec "$build/bench/korvane-bench" "$@"
