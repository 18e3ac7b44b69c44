// SPDX-License-Identifier: MIT
// The one process-wide lock that serialises the C interface's calls.
//
// It is fair: callers get the line in the order they asked for it (a ticket
// lock), so a host thread that calls back to back cannot keep another thread's
// call, ClosePort say, waiting through exchange after exchange. On Windows it
// is built from an SRW lock and a condition variable, both statically
// initialised, so the DLL needs no thread library at run time.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace korvane {

class ProcessLock {
 public:
  void lock() noexcept {
    Guard guard(*this);
    const std::uint64_t ticket = next_ticket_++;
    while (ticket != now_serving_) guard.Wait();
  }

  // Takes the lock only when it is free and nobody is queued for it; never
  // blocks, not even for the instant the lock's own state is in use.
  bool try_lock() noexcept {
    if (!TryGuard()) return false;
    const bool free = next_ticket_ == now_serving_;
    if (free) ++next_ticket_;
    ReleaseGuard();
    return free;
  }

  void unlock() noexcept {
    {
      Guard guard(*this);
      ++now_serving_;
    }
    WakeAll();
  }

 private:
#if defined(_WIN32)
  class Guard {
   public:
    explicit Guard(ProcessLock& lock) noexcept : lock_(lock) { AcquireSRWLockExclusive(&lock_.state_lock_); }
    ~Guard() { ReleaseSRWLockExclusive(&lock_.state_lock_); }
    void Wait() noexcept { SleepConditionVariableSRW(&lock_.turn_, &lock_.state_lock_, INFINITE, 0); }

   private:
    ProcessLock& lock_;
  };
  void WakeAll() noexcept { WakeAllConditionVariable(&turn_); }
  bool TryGuard() noexcept { return TryAcquireSRWLockExclusive(&state_lock_) != FALSE; }
  void ReleaseGuard() noexcept { ReleaseSRWLockExclusive(&state_lock_); }

  SRWLOCK state_lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE turn_ = CONDITION_VARIABLE_INIT;
#else
  class Guard {
   public:
    explicit Guard(ProcessLock& lock) noexcept : lock_(lock), hold_(lock.state_lock_) {}
    void Wait() noexcept { lock_.turn_.wait(hold_); }

   private:
    ProcessLock& lock_;
    std::unique_lock<std::mutex> hold_;
  };
  void WakeAll() noexcept { turn_.notify_all(); }
  bool TryGuard() noexcept { return state_lock_.try_lock(); }
  void ReleaseGuard() noexcept { state_lock_.unlock(); }

  std::mutex state_lock_;
  std::condition_variable turn_;
#endif

  std::uint64_t next_ticket_ = 0;  // the ticket the next caller draws
  std::uint64_t now_serving_ = 0;  // the ticket whose holder may run
};

}  // namespace korvane
