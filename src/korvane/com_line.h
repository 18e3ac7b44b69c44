// The platform serial line (u232) as a Line: one open port handle, owned and
// closed by the line. On POSIX the line asks the platform whether its device
// has gone away after any call that could mean so (a wait that ended without
// bytes, a short read, a failed write), never on the way of a good exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane/line.h"
#include "u232/u232.h"

namespace korvane {

class ComLine final : public Line {
 public:
  explicit ComLine(u232::Handle handle) noexcept : handle_(handle) {}
  ~ComLine() override { u232::CloseComPort(handle_); }
  ComLine(const ComLine&) = delete;
  ComLine& operator=(const ComLine&) = delete;

  bool Write(std::string_view bytes) override { return Suspect(u232::WriteComString(handle_, bytes)); }
  std::uint32_t BytesWaiting() override { return u232::ComBytesWaiting(handle_); }
  std::string Read() override { return ReadWaiting(BytesWaiting()); }
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override {
    const std::uint32_t waiting = u232::WaitComBytes(handle_, milliseconds);
    Suspect(waiting > 0);
    return waiting;
  }
  std::string ReadWaiting(std::uint32_t count) override {
    std::string bytes = u232::ReadComString(handle_, count);
    Suspect(bytes.size() == count);
    return bytes;
  }
  bool Lost() const noexcept override;
  u232::Handle handle() const noexcept { return handle_; }

 private:
  // Passes `fine` on; remembers a call that was not.
  bool Suspect(bool fine) noexcept {
    suspect_ = suspect_ || !fine;
    return fine;
  }

  u232::Handle handle_;
  mutable bool suspect_ = false;  // cleared by a Lost() that found the device there
};

// The serial device `device` opened with `baud` as a line; null when it cannot
// be opened (`why`, when given, then says why in words).
std::unique_ptr<Line> OpenComDeviceLine(const std::string& device, std::int32_t baud, std::string* why);

// The device that port `number` names (ComDeviceName) opened as a line.
std::unique_ptr<Line> OpenComPortLine(std::int32_t number, std::int32_t baud, std::string* why);

}  // namespace korvane
