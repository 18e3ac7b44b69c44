#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan workflow: configure, build, ctest).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_packages cmake ninja-build g++ googletest libgtest-dev libgmock-dev libclang-common-14-dev ser2net python3-serial \
  "${tool_packages[@]}" "${gateway_test_packages[@]}"
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake --workflow --preset asan
