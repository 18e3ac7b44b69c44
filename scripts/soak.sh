#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The soak run (not part of CI): mixed operations from two host threads on
# libkorvane.so against the module simulator with faults on, the device
# unplugged and replugged every minute, for SECONDS (default 3600). Prints
# calls, statuses and VmRSS/VmHWM every INTERVAL seconds (default 30); fails
# on a wrong reading or when the resident memory grew after the warm-up.
#   scripts/soak.sh [SECONDS] [INTERVAL]
set -euo pipefail
source "$(dirname "$0")/ci/lib.sh"
need_packages cmake ninja-build g++ googletest libgtest-dev "${tool_packages[@]}"
cd "$(dirname "$0")/.."
build=build/soak
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(jobs)" --target korvane_soak
exec "$build/tests/soak/korvane_soak" --seconds "${1:-3600}" --interval "${2:-30}" --replug 60
