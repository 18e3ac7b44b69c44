// SPDX-License-Identifier: MIT
// One serial port as the library core drives it: which port to open, the open
// line, the clock and the reply deadline. The C interface holds one Port for
// the whole process; a C++ host may hold as many as it has ports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "korvane/line.h"

namespace korvane {

// The longest wait for a reply, in milliseconds of the millisecond tick.
inline constexpr std::uint32_t ReplyDeadlineMs = 3000;

// The longest reply a module sends, in bytes: AD8In's (STX, eight fields of
// four digits, ETX, "OK") with room to spare.
inline constexpr std::uint32_t LongestReplyBytes = 48;
// A guard that noise never lets end gives up after this many guard times:
// a line that talks all the time has no quiet to wait for.
inline constexpr std::uint32_t GuardCapFactor = 4;

// How long a line must stay quiet, after an exchange that got no reply or a
// reply cut short, before the next frame may take a reply as its own:
// replies carry no address, so until then a late reply of the silent module
// would be read as the next one's. It is the reply deadline once more (the
// deadline is chosen above the slowest module's reply time, so a module
// that answers at all answers within twice it) plus the time the longest
// reply takes on the wire at `baud` (ten bits a byte; 9600 when `baud` is
// not positive), so that a late reply that has begun is read to its end.
std::uint32_t LateReplyGuardMs(std::uint32_t reply_deadline_ms, std::int32_t baud);

class Port {
 public:
  // Opens the line for a port number and baud rate; null when it cannot.
  // `why`, when not null, receives the reason in words.
  using Opener = LineOpener;

  // The line the port number names (ComDeviceName): a device path, or on
  // Linux a tcp:// or rfc2217:// URL (network_line.h).
  static Opener PortNumberOpener();
  // A fixed device path or URL, whatever the port number.
  static Opener FixedLineOpener(std::string device);

  explicit Port(Opener opener = PortNumberOpener(), Clock& clock = SystemClock(),
                std::uint32_t reply_deadline_ms = ReplyDeadlineMs);

  // Remembers number and baud; opens the port when none is open.
  // 0 when a port is open afterwards, -1 otherwise.
  std::int32_t InitPort(std::int32_t number, std::int32_t baud);
  // Closes the port; the remembered numbers stay. Always 0.
  std::int32_t ClosePort();
  // Opens the remembered port when none is open, or when the open line has
  // been lost (its device or connection went away); the open line or null.
  Line* EnsurePortOpen();
  // Closes the open line (one found gone) and opens the remembered port
  // again; the new line or null.
  Line* ReopenPort();

  // Reads and drops what comes in on the line (opened on demand) until it has
  // been quiet for `quiet_ms` and at least `listen_ms` have passed, or for at
  // most `cap_ms` while noise goes on, or until the line is lost. True when
  // anything came; false too when the port cannot be opened.
  bool DrainUntilQuiet(std::uint32_t quiet_ms, std::uint32_t listen_ms, std::uint32_t cap_ms);

  // In a process forked from the one that opened the line: gives up this
  // process's copy of it (Line::ForsakeInherited), which stays the opener's,
  // and counts as closed. The remembered numbers stay.
  void ForsakeInheritedLine() noexcept;
  // Sets the numbers the next open uses, without opening anything.
  void Remember(std::int32_t number, std::int32_t baud) noexcept {
    number_ = number;
    baud_ = baud;
  }
  // The late-reply guard, off unless asked for (the C interface's exchanges
  // keep their frames and timing). On: an exchange that ends at its deadline
  // without its reply arms it, and the next frame waits until the line has
  // been quiet for LateReplyGuardMs of that exchange's deadline and the baud
  // (at most GuardCapFactor times that while noise goes on), reading and
  // dropping what comes meanwhile.
  void set_late_reply_guard(bool on) noexcept;
  bool late_reply_guard() const noexcept { return guard_on_; }
  // What RunCommand tells the port after each exchange: `unfinished` when
  // its wait ended at the deadline without the reply it waited for.
  void ExchangeEnded(bool unfinished) noexcept;
  // Waits out an armed guard (does nothing otherwise); true when anything
  // came meanwhile and was dropped: a late reply, or noise.
  bool SettleLine();
  // Between exchanges: takes and drops what has come in without waiting
  // (with the guard on, anything that comes arms it again, from now), and
  // tells whether the line is still there; false when none is open.
  bool TakeIdleInput();
  // The descriptor that becomes readable when input comes in or the line
  // hangs up (Line::IdleDescriptor); -1 when no line is open or it has none.
  int IdleDescriptor() const noexcept { return line_ != nullptr ? line_->IdleDescriptor() : -1; }

  bool IsOpen() const noexcept { return line_ != nullptr; }
  std::int32_t number() const noexcept { return number_; }
  std::int32_t baud() const noexcept { return baud_; }
  // Why the last open failed, in words; empty after a successful open.
  const std::string& open_error() const noexcept { return open_error_; }
  // True when the last open failed because its path names no terminal (a
  // regular file, a FIFO, a directory, /dev/null): open_error() then says
  // "not a serial device" (serial::NotSerialDevice) and what the path is.
  bool open_refused_not_serial() const noexcept;

  Clock& clock() const noexcept { return *clock_; }
  std::uint32_t reply_deadline_ms() const noexcept { return reply_deadline_ms_; }
  void set_reply_deadline_ms(std::uint32_t ms) noexcept { reply_deadline_ms_ = ms; }

 private:
  Opener opener_;
  Clock* clock_;
  std::uint32_t reply_deadline_ms_;
  // Reads and drops input until the line has been quiet for `quiet_ms` since
  // `quiet_since` and `listen_ms` have passed since `start`, or `cap_ms`
  // since `start`, or the line is lost; true when anything came.
  bool Drain(Line& line, std::uint32_t start, std::uint32_t quiet_since, std::uint32_t quiet_ms,
             std::uint32_t listen_ms, std::uint32_t cap_ms);

  std::unique_ptr<Line> line_;
  bool guard_on_ = false;
  bool guard_armed_ = false;
  std::uint32_t guard_ms_ = 0;     // of the exchange that armed it
  std::uint32_t quiet_since_ = 0;  // the end of that exchange, or the last input after it
  std::int32_t number_ = 0;
  std::int32_t baud_ = 0;
  std::string open_error_;
};

}  // namespace korvane
