#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tsan preset built whole, and the tests labelled "threaded" run under
# ThreadSanitizer: tests/threads (host threads on libkorvane.so against the
# simulator), tests/faults (the core and the library against pseudo-terminal
# peers, each on its own thread) and the C interface's tests.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_packages cmake ninja-build g++ googletest libgtest-dev "${tool_packages[@]}"
cd "$(dirname "$0")/../.."

# halt_on_error: the first report fails the test; second_deadlock_stack for
# lock-order reports that name both sides.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}

cmake --preset tsan
cmake --build --preset tsan -j "$(jobs)"

# ThreadSanitizer needs the address layout it expects: kernels with wide mmap
# randomisation make it stop at start, so run without randomisation when the
# system lets us.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
"${run[@]}" ctest --preset tsan
