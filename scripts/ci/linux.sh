#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Linux build and its whole test suite (the default workflow: configure,
# build, ctest).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_packages cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev libclang-common-14-dev python3 ser2net python3-serial \
  "${tool_packages[@]}" "${gateway_test_packages[@]}" prometheus chromium chromium-driver python3-selenium
cd "$(dirname "$0")/../.."
cmake --workflow --preset default
