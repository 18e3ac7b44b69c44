#!/usr/bin/env bash
# The Linux build and its whole test suite.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# The network tests' real peers: ser2net and pyserial's RFC 2217 client.
need_packages ser2net python3-serial
cmake --preset default
cmake --build --preset default -j "$(jobs)"
ctest --preset default -j "$(jobs)"
