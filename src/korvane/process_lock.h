// The one process-wide lock that serialises the C interface's calls.
// Statically initialised on both platforms, so it is usable before main and
// needs no thread library at run time on Windows.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>
#endif

namespace korvane {

class ProcessLock {
 public:
  void lock() noexcept {
#if defined(_WIN32)
    AcquireSRWLockExclusive(&lock_);
#else
    mutex_.lock();
#endif
  }
  void unlock() noexcept {
#if defined(_WIN32)
    ReleaseSRWLockExclusive(&lock_);
#else
    mutex_.unlock();
#endif
  }

 private:
#if defined(_WIN32)
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  std::mutex mutex_;
#endif
};

}  // namespace korvane
