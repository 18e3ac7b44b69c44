#!/usr/bin/env bash
# Installs the Debian packages the tests need, when they are missing and we are root.
set -euo pipefail
# shellcheck source=scripts/ci/lib.sh
source "$(dirname "$0")/lib.sh"
need_packages cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev pkg-config python3 \
  "${tool_packages[@]}" "${gateway_test_packages[@]}"
