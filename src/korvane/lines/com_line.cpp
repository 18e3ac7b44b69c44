// SPDX-License-Identifier: MIT
#include "korvane/lines/com_line.h"

#include <array>

namespace korvane {

namespace {

// Wraps an open handle in a line that gives the device back `before` when
// it closes; the handle is closed (and the device given back) if that fails.
#if defined(_WIN32)
std::unique_ptr<Line> LineOn(serial::Handle handle, const serial::LineSettings& before, const serial::Rs485& rs485) {
  if (handle == serial::InvalidHandle) return nullptr;
  try {
    return std::make_unique<ComLine>(handle, before, rs485);
  } catch (...) {
    serial::CloseComPort(handle, &before);
    throw;
  }
}
#else
std::unique_ptr<Line> LineOn(serial::Handle handle, const serial::LineSettings& before, const serial::Rs485& rs485,
                             const serial::SystemCalls& os = serial::OsCalls()) {
  if (handle == serial::InvalidHandle) return nullptr;
  try {
    return std::make_unique<ComLine>(handle, before, rs485, os);
  } catch (...) {
    serial::CloseComPort(handle, &before, os);
    throw;
  }
}
#endif

// At most this many reads of stale input before a frame, so that a line that
// never stops talking cannot hold the call before its deadline even starts.
constexpr int MaxStaleReads = 64;

#if !defined(_WIN32)
// The most one read takes: more than a driver's receive buffer holds.
constexpr std::uint32_t ReadChunk = 4096;
// How long a wait sleeps when the device reports readiness but has nothing
// to read, so that the caller's loop does not spin.
constexpr std::uint32_t DeadDeviceNapMs = 10;
#endif

}  // namespace

bool Line::DiscardInput(std::uint32_t* discarded) {
  std::uint32_t taken = 0;
  for (int i = 0; i < MaxStaleReads; ++i) {
    const std::uint32_t stale = BytesWaiting();
    if (stale == 0) break;
    const std::size_t got = ReadWaiting(stale).size();
    if (got == 0) break;
    taken += static_cast<std::uint32_t>(got);
  }
  if (discarded != nullptr) *discarded = taken;
  return !Lost();
}

#if defined(_WIN32)

std::uint32_t ComLine::BytesWaiting() { return serial::BytesWaiting(handle_); }

std::uint32_t ComLine::WaitBytes(std::uint32_t milliseconds) {
  const std::uint32_t waiting = serial::WaitBytes(handle_, milliseconds);
  Suspect(waiting > 0);
  return waiting;
}

std::string ComLine::ReadWaiting(std::uint32_t count) {
  std::string bytes = serial::ReadComString(handle_, count);
  Suspect(bytes.size() == count);
  return bytes;
}

bool ComLine::DiscardInput(std::uint32_t* discarded) { return Line::DiscardInput(discarded); }

bool ComLine::Lost() noexcept { return false; }

void ComLine::ForsakeInherited() noexcept {}

// The driver toggles RTS around each write: the write returns as before.
bool ComLine::WriteWaitsForTheWire() const noexcept { return false; }

std::string ComLine::Settings() const {
  if (!rs485_.on()) return {};
  return serial::DescribeRs485(rs485_) + ", RTS_CONTROL_TOGGLE read back";
}

#else

bool ComLine::WriteWaitsForTheWire() const noexcept { return rs485_.mode == serial::Rs485Mode::Rts; }

std::string ComLine::Settings() const {
  switch (rs485_.mode) {
    case serial::Rs485Mode::Off:
      return {};
    case serial::Rs485Mode::Kernel:
      return serial::DescribeRs485(rs485_) + ", read back";
    case serial::Rs485Mode::Rts:
      return serial::DescribeRs485(rs485_) + ", RTS switched around each frame";
  }
  return {};
}

std::uint32_t ComLine::BytesWaiting() {
  return static_cast<std::uint32_t>(received_.size()) + serial::BytesWaiting(handle_, *os_);
}

std::uint32_t ComLine::WaitBytes(std::uint32_t milliseconds) {
  if (!received_.empty()) return static_cast<std::uint32_t>(received_.size());
  if (gone_) {
    serial::WaitBytes(serial::InvalidHandle, milliseconds);  // sleeps, bounded, instead of spinning
    return 0;
  }
  if (!serial::WaitComReadable(handle_, milliseconds, *os_)) {
    Suspect(false);
    return 0;
  }
  std::array<char, ReadChunk> buffer{};
  std::uint32_t got = 0;
  switch (serial::ReadComNow(handle_, buffer.data(), ReadChunk, &got, *os_)) {
    case serial::ReadNow::Bytes:
      received_.assign(buffer.data(), got);
      return got;
    case serial::ReadNow::Gone:
      gone_ = true;
      break;
    case serial::ReadNow::Nothing:
      Suspect(false);
      break;
  }
  // Readable with nothing to read: sleep instead of spinning; the caller's
  // deadline still ends the wait.
  serial::WaitBytes(serial::InvalidHandle, milliseconds < DeadDeviceNapMs ? milliseconds : DeadDeviceNapMs);
  return 0;
}

std::string ComLine::ReadWaiting(std::uint32_t count) {
  std::string bytes = std::move(received_);
  received_.clear();
  if (count <= bytes.size()) return bytes;
  count -= static_cast<std::uint32_t>(bytes.size());
  const std::uint32_t want = count < ReadChunk ? count : ReadChunk;
  std::string more = serial::ReadComString(handle_, want, *os_);
  Suspect(more.size() == want);
  bytes += more;
  return bytes;
}

bool ComLine::DiscardInput(std::uint32_t* discarded) {
  std::uint32_t taken = static_cast<std::uint32_t>(received_.size());
  received_.clear();
  std::array<char, ReadChunk> buffer{};
  for (int i = 0; i < MaxStaleReads && !gone_; ++i) {
    std::uint32_t got = 0;
    const serial::ReadNow found = serial::ReadComNow(handle_, buffer.data(), ReadChunk, &got, *os_);
    taken += got;
    if (found == serial::ReadNow::Gone) gone_ = true;
    if (found != serial::ReadNow::Bytes) break;
  }
  if (discarded != nullptr) *discarded = taken;
  return !gone_;
}

void ComLine::ForsakeInherited() noexcept {
  serial::ForsakeComPort(handle_);
  handle_ = serial::InvalidHandle;
  gone_ = true;
}

bool ComLine::Lost() noexcept {
  if (gone_) return true;
  if (!suspect_) return false;
  suspect_ = false;
  return serial::ComLineGone(handle_, *os_);
}

#endif

std::string ComDeviceName(std::int32_t number) { return serial::ComDeviceName(number); }

std::unique_ptr<Line> OpenComDeviceLine(const std::string& device, std::int32_t baud, std::string* why,
                                        const serial::Rs485& rs485) {
  serial::LineSettings before;
  const serial::Handle handle = serial::OpenComDevice(device, baud, rs485, why, &before);
  return LineOn(handle, before, rs485);
}

#if !defined(_WIN32)
std::unique_ptr<Line> OpenComDeviceLine(const std::string& device, std::int32_t baud, std::string* why,
                                        const serial::Rs485& rs485, const serial::SystemCalls& os) {
  serial::LineSettings before;
  const serial::Handle handle = serial::OpenComDevice(device, baud, rs485, os, why, &before);
  return LineOn(handle, before, rs485, os);
}
#endif

std::unique_ptr<Line> OpenComPortLine(std::int32_t number, std::int32_t baud, std::string* why,
                                      const serial::Rs485& rs485) {
  if (!rs485.on()) {
    serial::LineSettings before;
    return LineOn(serial::OpenComPort(number, baud, why, &before), before, rs485);
  }
  const std::string device = serial::ComDeviceName(number);
  std::unique_ptr<Line> line = OpenComDeviceLine(device, baud, why, rs485);
  if (line == nullptr && why != nullptr) *why = device + ": " + *why;
  return line;
}

}  // namespace korvane
