// SPDX-License-Identifier: MIT
#include "korvane/port.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <string_view>
#include <utility>

#include "korvane/lines/open_line.h"
#if !defined(_WIN32)
#include "korvane/lines/network_line.h"
#endif
#include "os/serial_port.h"

namespace korvane {

namespace {

// What spaces out the network connections of one port's opener that time
// out; none on Windows, where every port is a COM device.
#if defined(_WIN32)
std::shared_ptr<ReconnectGate> NewGate() { return nullptr; }
#else
std::shared_ptr<ReconnectGate> NewGate() { return std::make_shared<ReconnectGate>(); }
#endif

}  // namespace

Port::Opener Port::PortNumberOpener() {
  return [gate = NewGate()](std::int32_t number, std::int32_t baud, std::string* why) {
    return OpenPortLine(number, baud, why, gate.get());
  };
}

Port::Opener Port::FixedLineOpener(std::string device) {
  return [device = std::move(device), gate = NewGate()](std::int32_t, std::int32_t baud, std::string* why) {
    return OpenDeviceLine(device, baud, why, gate.get());
  };
}

Port::Port(Opener opener, Clock& clock, std::uint32_t reply_deadline_ms)
    : opener_(std::move(opener)), clock_(&clock), reply_deadline_ms_(reply_deadline_ms) {}

std::int32_t Port::InitPort(std::int32_t number, std::int32_t baud) {
  number_ = number;
  baud_ = baud;
  return EnsurePortOpen() != nullptr ? 0 : -1;
}

std::int32_t Port::ClosePort() {
  line_.reset();
  return 0;
}

void Port::ForsakeInheritedLine() noexcept {
  if (line_ == nullptr) return;
  line_->ForsakeInherited();
  line_.reset();  // forsaken, its destructor touches nothing outside this process
}

// The port keeps ownership: the returned pointer is dead after ClosePort or ReopenPort, or once a
// lost line is dropped here.
Line* Port::EnsurePortOpen() {
  // A line whose device went away counts as closed, exactly as after ClosePort.
  if (line_ != nullptr && line_->Lost()) line_.reset();
  if (line_ == nullptr) {
    std::string why;
    line_ = opener_(number_, baud_, &why);
    if (line_ == nullptr) {
      open_error_ = why.empty() ? "cannot open the port" : why;
    } else {
      open_error_.clear();
    }
  }
  return line_.get();
}

bool Port::open_refused_not_serial() const noexcept {
  return std::string_view(open_error_).find(serial::NotSerialDevice) != std::string_view::npos;
}

Line* Port::ReopenPort() {
  line_.reset();
  return EnsurePortOpen();
}

bool Port::DrainUntilQuiet(std::uint32_t quiet_ms, std::uint32_t listen_ms, std::uint32_t cap_ms) {
  Line* line = EnsurePortOpen();
  if (line == nullptr) return false;
  const std::uint32_t start = clock_->NowMs();
  return Drain(*line, start, start, quiet_ms, listen_ms, cap_ms);
}

bool Port::Drain(Line& line, std::uint32_t start, std::uint32_t quiet_since, std::uint32_t quiet_ms,
                 std::uint32_t listen_ms, std::uint32_t cap_ms) {
  bool came = false;
  for (;;) {
    const std::uint32_t now = clock_->NowMs();
    const std::uint32_t quiet = now - quiet_since;
    const std::uint32_t left =
        std::max(quiet_ms - std::min(quiet, quiet_ms), listen_ms - std::min(now - start, listen_ms));
    if (left == 0 || now - start >= cap_ms || line.Lost()) return came;
    const std::uint32_t waiting = line.WaitBytes(left);
    if (waiting > 0) {
      line.ReadWaiting(waiting);
      came = true;
      quiet_since = clock_->NowMs();
    }
  }
}

std::uint32_t LateReplyGuardMs(std::uint32_t reply_deadline_ms, std::int32_t baud) {
  constexpr std::uint64_t BitsPerByte = 10;  // start, eight data bits, stop
  const std::uint64_t bits_per_s = baud > 0 ? static_cast<std::uint64_t>(baud) : 9600;
  const std::uint64_t wire_ms = (LongestReplyBytes * BitsPerByte * 1000 + bits_per_s - 1) / bits_per_s;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{reply_deadline_ms} + wire_ms, UINT32_MAX / GuardCapFactor));
}

void Port::set_late_reply_guard(bool on) noexcept {
  guard_on_ = on;
  guard_armed_ = false;
}

void Port::ExchangeEnded(bool unfinished) noexcept {
  if (!guard_on_ || !unfinished) return;
  guard_armed_ = true;
  guard_ms_ = LateReplyGuardMs(reply_deadline_ms_, baud_);
  quiet_since_ = clock_->NowMs();
}

bool Port::SettleLine() {
  if (!guard_armed_) return false;
  guard_armed_ = false;
  if (line_ == nullptr) return false;
  return Drain(*line_, clock_->NowMs(), quiet_since_, guard_ms_, 0, GuardCapFactor * guard_ms_);
}

bool Port::TakeIdleInput() {
  if (line_ == nullptr) return false;
  std::uint32_t taken = 0;
  const bool there = line_->DiscardInput(&taken);
  if (taken > 0 && guard_on_) {
    // Whatever it was, the rest of it may still be on its way.
    if (!guard_armed_) guard_ms_ = LateReplyGuardMs(reply_deadline_ms_, baud_);
    guard_armed_ = true;
    quiet_since_ = clock_->NowMs();
  }
  return there && !line_->Lost();
}

}  // namespace korvane
