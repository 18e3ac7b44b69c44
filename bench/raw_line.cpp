// SPDX-License-Identifier: MIT
#include "raw_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "peer.h"

namespace korvane::bench {

// Does an exchange on a serial device with bare system calls. The constructor opens the device and
// sets it raw, and Exchange writes a frame and reads until the marker or one overall deadline. The
// descriptor stays open between exchanges, while the byte count starts afresh with each.
RawLine::RawLine(const std::string& device) {
  fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + device);
  termios tio{};
  if (tcgetattr(fd_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
}

RawLine::~RawLine() { close(fd_); }

bool RawLine::Exchange(std::string_view frame, std::string_view stop_marker, int deadline_ms) {
  last_bytes_ = 0;
  if (write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
  const std::int64_t until = MonotonicNs() + static_cast<std::int64_t>(deadline_ms) * 1'000'000;
  // tail[0..kept) is the end of what came before, so that a marker split
  // across two reads is still seen.
  char buffer[65536 + 8];
  std::size_t kept = 0;
  for (;;) {
    const std::int64_t left_ns = until - MonotonicNs();
    if (left_ns <= 0) return false;
    pollfd input{fd_, POLLIN, 0};
    // Rounds up to whole milliseconds: with 0.4 ms left, poll waits 1 ms instead of spinning on a
    // timeout of 0. The check above then ends the loop.
    if (poll(&input, 1, static_cast<int>((left_ns + 999'999) / 1'000'000)) <= 0) continue;
    ssize_t n = read(fd_, buffer + kept, sizeof buffer - kept);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n <= 0) continue;
    last_bytes_ += static_cast<std::uint64_t>(n);
    std::string_view seen(buffer, kept + static_cast<std::size_t>(n));
    if (seen.find(stop_marker) != std::string_view::npos) return true;
    // One byte less than the marker is enough: for "OK" a final "O" is kept, and a "K" at the
    // start of the next read completes it.
    kept = std::min(seen.size(), stop_marker.size() - 1);
    std::memmove(buffer, seen.data() + seen.size() - kept, kept);
  }
}

}  // namespace korvane::bench
