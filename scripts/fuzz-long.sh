#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A longer fuzz run: every target at once, SECONDS each (default 1800), the
# grown corpora kept in build/fuzz/corpus/ so that the next run goes on from
# them.   scripts/fuzz-long.sh [SECONDS]
# To keep what a run found as seeds:  build/fuzz/fuzz/<target> -merge=1 \
#   fuzz/corpus/<target> build/fuzz/corpus/<target>
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${1:-1800} FUZZ_KEEP=1 FUZZ_PARALLEL=1 exec bash scripts/ci/fuzz.sh
