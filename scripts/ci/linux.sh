#!/usr/bin/env bash
# The Linux build and its whole test suite.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake --preset default
cmake --build --preset default -j "$(jobs)"
ctest --preset default -j "$(jobs)"
