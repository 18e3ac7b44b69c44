#!/usr/bin/env bash
# The Linux build and its whole test suite.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# The tool's libraries, and the broker and its clients for the gateway tests.
need_packages "${tool_packages[@]}" "${gateway_test_packages[@]}"
cmake --preset default
cmake --build --preset default -j "$(jobs)"
ctest --preset default -j "$(jobs)"
