// SPDX-License-Identifier: MIT
#include "korvane/lines/com_line.h"

#include <array>

namespace korvane {

namespace {

// Wraps an open handle in a line that gives the device back `before` when
// it closes; the handle is closed (and the device given back) if that fails.
std::unique_ptr<Line> LineOn(serial::Handle handle, const serial::LineSettings& before) {
  if (handle == serial::InvalidHandle) return nullptr;
  try {
    return std::make_unique<ComLine>(handle, before);
  } catch (...) {
    serial::CloseComPort(handle, &before);
    throw;
  }
}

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

#else

std::uint32_t ComLine::BytesWaiting() {
  return static_cast<std::uint32_t>(received_.size()) + serial::BytesWaiting(handle_);
}

std::uint32_t ComLine::WaitBytes(std::uint32_t milliseconds) {
  if (!received_.empty()) return static_cast<std::uint32_t>(received_.size());
  if (gone_) {
    serial::WaitBytes(serial::InvalidHandle, milliseconds);  // sleeps, bounded, instead of spinning
    return 0;
  }
  if (!serial::WaitComReadable(handle_, milliseconds)) {
    Suspect(false);
    return 0;
  }
  std::array<char, ReadChunk> buffer{};
  std::uint32_t got = 0;
  switch (serial::ReadComNow(handle_, buffer.data(), ReadChunk, &got)) {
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
  std::string more = serial::ReadComString(handle_, want);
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
    const serial::ReadNow found = serial::ReadComNow(handle_, buffer.data(), ReadChunk, &got);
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
  return serial::ComLineGone(handle_);
}

#endif

std::string ComDeviceName(std::int32_t number) { return serial::ComDeviceName(number); }

std::unique_ptr<Line> OpenComDeviceLine(const std::string& device, std::int32_t baud, std::string* why) {
  serial::LineSettings before;
  const serial::Handle handle = serial::OpenComDevice(device, baud, why, &before);
  return LineOn(handle, before);
}

std::unique_ptr<Line> OpenComPortLine(std::int32_t number, std::int32_t baud, std::string* why) {
  serial::LineSettings before;
  const serial::Handle handle = serial::OpenComPort(number, baud, why, &before);
  return LineOn(handle, before);
}

}  // namespace korvane
