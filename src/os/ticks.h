// SPDX-License-Identifier: MIT
// A wait's deadline on a 32-bit millisecond tick: when it started, how long it
// may last, how much of it is left. The difference is taken unsigned, so the
// tick's wrap neither shortens nor lengthens a wait.
#pragma once

#include <climits>
#include <cstdint>

namespace ticks {

// The millisecond tick: a 32-bit count that wraps after about 49.7 days.
std::uint32_t TickCount();

class Deadline {
 public:
  Deadline(std::uint32_t start_ms, std::uint32_t length_ms) noexcept : start_(start_ms), length_(length_ms) {}

  std::uint32_t start() const noexcept { return start_; }
  std::uint32_t Elapsed(std::uint32_t now_ms) const noexcept { return now_ms - start_; }
  // More than the whole length has passed.
  bool Expired(std::uint32_t now_ms) const noexcept { return Elapsed(now_ms) > length_; }
  // The whole length has passed (a wait may return).
  bool Reached(std::uint32_t now_ms) const noexcept { return Elapsed(now_ms) >= length_; }
  // What is left until the whole length has passed (Reached): 0 once it has.
  std::uint32_t Remaining(std::uint32_t now_ms) const noexcept {
    const std::uint32_t elapsed = Elapsed(now_ms);
    return elapsed >= length_ ? 0 : length_ - elapsed;
  }
  // What is left until more than the whole length has passed (Expired): at
  // least 1 while it has not, so that a wait that runs to it is always made
  // and ends expired.
  std::uint32_t UntilExpired(std::uint32_t now_ms) const noexcept {
    const std::uint32_t elapsed = Elapsed(now_ms);
    return elapsed > length_ ? 0 : length_ - elapsed + 1;
  }
  // Remaining time as a poll() time-out: clamped to what an int holds.
  static int PollMs(std::uint32_t ms) noexcept {
    return ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  }

 private:
  std::uint32_t start_;
  std::uint32_t length_;
};

}  // namespace ticks
