// SPDX-License-Identifier: MIT
// Makes operator new fail on the calling thread (see allocation_failure.cpp).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero: every allocation of this thread fails from now on; zero: they succeed again.
__attribute__((visibility("default"))) void korvane_test_fail_allocations(int on);

#ifdef __cplusplus
}
#endif
