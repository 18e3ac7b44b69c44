// SPDX-License-Identifier: MIT
// The platform serial line (os/serial_port.h) as a Line: one open port handle, owned and
// closed by the line. On POSIX one exchange costs four system calls: the
// non-blocking read of DiscardInput (stale input, or a device gone: end of
// file or EIO), the write, the poll of the wait and one read that takes what
// is there, kept for ReadWaiting. A read that finds the device gone marks the
// line lost; after a call that could mean so (a wait that ended without
// bytes, a failed write) Lost() also asks the platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane/line.h"
#include "os/serial_port.h"

namespace korvane {

class ComLine final : public Line {
 public:
  // `before`: the settings to give the device back at the close; `rs485`:
  // the direction control the device was opened with.
  explicit ComLine(serial::Handle handle, const serial::LineSettings& before = {}, const serial::Rs485& rs485 = {}
#if !defined(_WIN32)
                   ,
                   const serial::SystemCalls& os = serial::OsCalls()
#endif
                       ) noexcept
      : handle_(handle),
        before_(before),
        rs485_(rs485)
#if !defined(_WIN32)
        ,
        os_(&os)
#endif
  {
  }
#if defined(_WIN32)
  ~ComLine() override { serial::CloseComPort(handle_, &before_); }
  bool Write(std::string_view bytes) override { return Suspect(serial::Write(handle_, bytes)); }
#else
  ~ComLine() override { serial::CloseComPort(handle_, &before_, *os_); }
  bool Write(std::string_view bytes) override { return Suspect(serial::Write(handle_, bytes, rs485_, *os_)); }
#endif
  ComLine(const ComLine&) = delete;
  ComLine& operator=(const ComLine&) = delete;

  std::uint32_t BytesWaiting() override;
  std::string Read() override { return ReadWaiting(BytesWaiting()); }
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override;
  std::string ReadWaiting(std::uint32_t count) override;
  bool DiscardInput(std::uint32_t* discarded) override;
  bool Lost() noexcept override;
  void ForsakeInherited() noexcept override;
#if !defined(_WIN32)
  int IdleDescriptor() const noexcept override { return static_cast<int>(handle_); }
#endif
  bool WriteWaitsForTheWire() const noexcept override;
  std::string Settings() const override;
  serial::Handle handle() const noexcept { return handle_; }

 private:
  // Passes `fine` on; remembers a call that was not.
  bool Suspect(bool fine) noexcept {
    suspect_ = suspect_ || !fine;
    return fine;
  }

  serial::Handle handle_;
  serial::LineSettings before_;  // the device's settings before the open, put back at the close
  serial::Rs485 rs485_;
  bool suspect_ = false;  // cleared by a Lost() that found the device there
#if !defined(_WIN32)
  const serial::SystemCalls* os_;
  bool gone_ = false;     // a read found end of file or EIO
  std::string received_;  // what the wait read, until ReadWaiting takes it
#endif
};

// The serial device `device` opened with `baud` as a line; null when it cannot
// be opened (`why`, when given, then says why in words).
// `rs485` is its direction control (os/rs485.h); on POSIX `os` its system calls.
std::unique_ptr<Line> OpenComDeviceLine(const std::string& device, std::int32_t baud, std::string* why,
                                        const serial::Rs485& rs485 = {});
#if !defined(_WIN32)
std::unique_ptr<Line> OpenComDeviceLine(const std::string& device, std::int32_t baud, std::string* why,
                                        const serial::Rs485& rs485, const serial::SystemCalls& os);
#endif

// The device that port `number` names (ComDeviceName) opened as a line.
std::unique_ptr<Line> OpenComPortLine(std::int32_t number, std::int32_t baud, std::string* why,
                                      const serial::Rs485& rs485 = {});

}  // namespace korvane
