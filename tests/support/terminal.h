// SPDX-License-Identifier: MIT
// The two ends of a serial line in a test, on POSIX terminals: HostLine opens
// a device as a host would (the simulator's slave side), PseudoTerminal makes
// a fresh pseudo-terminal and is its master side, where a test peer talks to
// the library. Both write whole byte strings and read with a deadline,
// keeping every read with the time it arrived.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

using Ms = std::chrono::milliseconds;
using Time = std::chrono::steady_clock::time_point;

inline double MsSince(Time start, Time end) { return std::chrono::duration<double, std::milli>(end - start).count(); }

// Puts a terminal into raw mode: no echo, no line editing, no translation.
// (Out of line: some tests use the kernel's termios structures instead of the
// C library's.)
void MakeRaw(int fd);

// One open terminal descriptor, owned.
class TerminalEnd {
 public:
  struct Piece {
    Time at;
    std::string bytes;
  };

  TerminalEnd() = default;
  ~TerminalEnd() { Close(); }
  TerminalEnd(const TerminalEnd&) = delete;
  TerminalEnd& operator=(const TerminalEnd&) = delete;

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writes every byte; false when the other side is gone.
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      pollfd room{fd_, POLLOUT, 0};
      if (::poll(&room, 1, 1000) <= 0) return false;
    }
    return true;
  }

  // Writes the bytes and returns when they were handed over.
  Time Write(std::string_view bytes) {
    if (!WriteAll(bytes)) throw std::runtime_error("write failed");
    return std::chrono::steady_clock::now();
  }

  // Reads until `stop` appears in what came in, or `timeout` passes, or the
  // line hangs up. Every read is kept in pieces().
  std::string ReadUntil(std::string_view stop, Ms timeout) {
    std::string got;
    const Time deadline = std::chrono::steady_clock::now() + timeout;
    pieces_.clear();
    hung_up_ = false;
    while (stop.empty() || got.find(stop) == std::string::npos) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        pieces_.push_back({std::chrono::steady_clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
        got.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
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

 protected:
  int fd_ = -1;

 private:
  std::vector<Piece> pieces_;
  bool hung_up_ = false;
};

// The host's end of a simulated line: a device opened as a serial port.
class HostLine : public TerminalEnd {
 public:
  enum Setup { Raw, AsItIs };

  explicit HostLine(const std::string& device, Setup setup = Raw) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + device);
    if (setup == Raw) MakeRaw(fd_);
  }
};

// A new pseudo-terminal; this object is its master side. The library opens
// path() as its serial device.
class PseudoTerminal : public TerminalEnd {
 public:
  // HoldSlave keeps one raw slave descriptor open, so that the master stays
  // readable while the library closes and reopens its side.
  enum Slave { HoldSlave, LeaveSlave };

  explicit PseudoTerminal(Slave slave = HoldSlave) {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) throw std::runtime_error("no pseudo-terminal");
    path_ = ::ptsname(fd_);
    if (slave == LeaveSlave) return;
    held_slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held_slave_ < 0) throw std::runtime_error("cannot open " + path_);
    MakeRaw(held_slave_);
  }
  ~PseudoTerminal() { HangUp(); }

  // The slave device, e.g. /dev/pts/7.
  const std::string& path() const { return path_; }

  // Closes both sides the test holds: the library's side sees a hang-up.
  void HangUp() {
    if (held_slave_ >= 0) ::close(held_slave_);
    held_slave_ = -1;
    Close();
  }

 private:
  std::string path_;
  int held_slave_ = -1;
};

}  // namespace korvane::testing
