// SPDX-License-Identifier: MIT
// operator new that fails on request: while the calling thread has asked
// for it, every allocation throws std::bad_alloc, as with memory exhausted.
// A shared library, so that it replaces operator new for a whole process:
// linked into a test program, or preloaded (LD_PRELOAD) into python3.
#include "allocation_failure.h"

#include <cstdlib>
#include <new>

namespace {
// Only the thread that asked fails; other threads (a peer serving the line)
// allocate as usual.
thread_local bool fail_allocations = false;
}  // namespace

extern "C" void korvane_test_fail_allocations(int on) { fail_allocations = on != 0; }

void* operator new(std::size_t size) {
  if (fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
