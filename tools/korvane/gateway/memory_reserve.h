// SPDX-License-Identifier: MIT
// Memory kept aside for the way out of an allocation that fails. The JSON
// values of the gateway (discovery's payloads, its state) free their
// members through a list they allocate, in a destructor that may not
// throw: run out of memory while such values are unwound, and the process
// aborts instead of saying "out of memory". While a MemoryReserve lives,
// the first allocation that fails gives its block back before the
// bad_alloc is thrown, so that what unwinds has room to free itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace korvane::cli::serve {

class MemoryReserve {
 public:
  // Enough for the lists of the values a stage of the gateway unwinds at once.
  static constexpr std::size_t Bytes = std::size_t{1} << 20;

  MemoryReserve() : previous_(std::set_new_handler(Release)) { block().store(::operator new(Bytes, std::nothrow)); }
  ~MemoryReserve() {
    std::set_new_handler(previous_);
    ::operator delete(block().exchange(nullptr));
  }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

 private:
  // The new-handler is the process's own, so is the block it gives back;
  // threads that run out at once give it back once.
  static std::atomic<void*>& block() {
    static std::atomic<void*> reserved{nullptr};
    return reserved;
  }
  static void Release() {
    ::operator delete(block().exchange(nullptr));
    throw std::bad_alloc();
  }

  std::new_handler previous_;
};

}  // namespace korvane::cli::serve
