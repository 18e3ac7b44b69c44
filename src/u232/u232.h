// u232: the serial line. One open port is one handle; every operation takes the
// handle from its caller and keeps no state of its own. The platform code lives
// in u232_posix.cpp and u232_win32.cpp; this header is the same on both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace u232 {

// The operating system's handle of an open port: a file descriptor on POSIX,
// a HANDLE on Windows. InvalidHandle means "no port is open".
using Handle = std::intptr_t;
inline constexpr Handle InvalidHandle = -1;

// The device that port number `number` names, or an empty string when it
// names none. POSIX: $KORVANE_COM<n> when set and not empty, else
// /dev/ttyS<n-1> for n >= 1. Windows: \\.\COM<n> for n >= 1.
std::string ComDeviceName(std::int32_t number);

// Opens `device` with 8N1, no flow control, DTR and RTS off, and `baud`.
// Returns InvalidHandle when the device cannot be opened; `why`, when given,
// then receives the reason in words ("device is busy", "no such device").
// A baud rate the driver refuses leaves the port open at its old speed.
Handle OpenComDevice(const std::string& device, std::int32_t baud, std::string* why = nullptr);

// OpenComDevice of ComDeviceName(number); InvalidHandle when it names no device.
Handle OpenComPort(std::int32_t number, std::int32_t baud, std::string* why = nullptr);

// Closes a valid handle; does nothing for InvalidHandle.
void CloseComPort(Handle handle);

// Writes every byte of `bytes` (no terminator). True exactly when all went out;
// false for InvalidHandle. An empty text is true.
bool WriteComString(Handle handle, std::string_view bytes);

// Number of received bytes waiting to be read; 0 for InvalidHandle or on error.
// Never blocks.
std::uint32_t ComBytesWaiting(Handle handle);

// Reads exactly the bytes that ComBytesWaiting reports, in one read, and returns
// them all (zero bytes included). Empty when nothing is waiting.
std::string ReadComString(Handle handle);

// Blocks until bytes are waiting or `milliseconds` have passed, whichever comes
// first. Never spins: a device that reports readiness with nothing to read
// (hung up, unplugged) makes it sleep instead.
void WaitComBytes(Handle handle, std::uint32_t milliseconds);

// The millisecond tick: a 32-bit count that wraps after about 49.7 days.
std::uint32_t TickCount();

// A serial line as the library core sees it: the seam that tests replace with a
// scripted line. Each call is one of the operations above.
class Line {
 public:
  virtual ~Line() = default;
  virtual bool Write(std::string_view bytes) = 0;
  virtual std::uint32_t BytesWaiting() = 0;
  virtual std::string Read() = 0;
  virtual void WaitBytes(std::uint32_t milliseconds) = 0;
};

// A Line on an open port handle, which it owns and closes.
class ComLine final : public Line {
 public:
  explicit ComLine(Handle handle) noexcept : handle_(handle) {}
  ~ComLine() override { CloseComPort(handle_); }
  ComLine(const ComLine&) = delete;
  ComLine& operator=(const ComLine&) = delete;

  bool Write(std::string_view bytes) override { return WriteComString(handle_, bytes); }
  std::uint32_t BytesWaiting() override { return ComBytesWaiting(handle_); }
  std::string Read() override { return ReadComString(handle_); }
  void WaitBytes(std::uint32_t milliseconds) override { WaitComBytes(handle_, milliseconds); }
  Handle handle() const noexcept { return handle_; }

 private:
  Handle handle_;
};

}  // namespace u232
