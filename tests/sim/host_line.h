// The host's end of a simulated line: opens a device as a raw serial port and
// records every read with the time it arrived.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sim::testing {

using Ms = std::chrono::milliseconds;
using Time = std::chrono::steady_clock::time_point;

inline double MsSince(Time start, Time end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

class HostLine {
 public:
  struct Piece {
    Time at;
    std::string bytes;
  };

  enum Setup { Raw, AsItIs };

  explicit HostLine(const std::string& device, Setup setup = Raw) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + device);
    if (setup == AsItIs) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~HostLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  // Writes the bytes and returns when they were handed over.
  Time Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) throw std::runtime_error("write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::chrono::steady_clock::now();
  }

  // Reads until `stop` appears in what came in, or `timeout` passes, or the
  // line hangs up. Every read is kept in pieces().
  std::string ReadUntil(std::string_view stop, Ms timeout) {
    std::string got;
    Time deadline = std::chrono::steady_clock::now() + timeout;
    pieces_.clear();
    hung_up_ = false;
    while (stop.empty() || got.find(stop) == std::string::npos) {
      auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        pieces_.push_back({std::chrono::steady_clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
        got.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        hung_up_ = true;
        break;
      }
    }
    return got;
  }

  // Everything that arrives within `window`.
  std::string ReadFor(Ms window) { return ReadUntil("", window); }

  // Writes a frame and collects the reply up to `stop`.
  std::string Ask(std::string_view frame, std::string_view stop, Ms timeout = Ms(2000)) {
    Write(frame);
    return ReadUntil(stop, timeout);
  }

  const std::vector<Piece>& pieces() const { return pieces_; }
  bool hung_up() const { return hung_up_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::vector<Piece> pieces_;
  bool hung_up_ = false;
};

}  // namespace korvane::sim::testing
