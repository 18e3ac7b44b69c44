// SPDX-License-Identifier: MIT
// The two seams of the library core: the serial line it talks on and the
// millisecond clock it times replies with. The platform line (com_line.h),
// network lines, the trace and the tests' scripted lines all implement Line;
// the core never sees what is behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvane {

// A serial line as the core drives it. Every call returns at once except
// WaitBytes, which blocks for at most the time it is given.
class Line {
 public:
  virtual ~Line() = default;

  // Writes every byte of `bytes` (no terminator). True exactly when all went out.
  virtual bool Write(std::string_view bytes) = 0;
  // The number of received bytes waiting to be read. Never blocks.
  virtual std::uint32_t BytesWaiting() = 0;
  // Reads exactly the bytes that are waiting, zero bytes included; empty when
  // nothing is waiting.
  virtual std::string Read() = 0;
  // Blocks until bytes are waiting or `milliseconds` have passed; returns how
  // many bytes are waiting then (0 when none came).
  virtual std::uint32_t WaitBytes(std::uint32_t milliseconds) = 0;
  // Reads the `count` bytes that BytesWaiting or WaitBytes just reported,
  // without asking the device again. A line that cannot use the count reads
  // what is waiting.
  virtual std::string ReadWaiting(std::uint32_t count) {
    (void)count;
    return Read();
  }
  // Before a frame: takes what is already waiting (at most a bounded number
  // of reads, so that a line that never stops talking cannot hold the call)
  // and tells whether the line is still there: false when the device hung
  // up, the peer closed or reset the connection. Never blocks. `discarded`,
  // when given, receives how many bytes were taken.
  virtual bool DiscardInput(std::uint32_t* discarded = nullptr);
  // True once the device or connection behind the line has gone away (hung
  // up, unplugged, closed by the peer): the port then counts as closed and is
  // opened again by the next channel operation.
  virtual bool Lost() noexcept { return false; }
  // In a process forked from the one that opened the line: closes this
  // process's copy of its descriptor and nothing else. The device, its
  // settings, its exclusive hold and the connection stay the opener's. The
  // line is dead afterwards, and its destructor touches nothing but memory.
  virtual void ForsakeInherited() noexcept {}
  // A descriptor that polls readable when input comes in or the line hangs
  // up, so that an idle caller can wait on it with others; -1 when the line
  // has none (Windows, scripted lines). Only polled, never read.
  virtual int IdleDescriptor() const noexcept { return -1; }
  // True when Write returns only once the last byte is on the wire (the
  // RS-485 direction switched from here): the reply's deadline then starts
  // before the write, so that it covers the switch and the delays too.
  virtual bool WriteWaitsForTheWire() const noexcept { return false; }
  // What the line was set to beyond its speed, in words, for the trace
  // ("RS-485 kernel mode, RTS high on send, delays 0/0 µs, read back");
  // empty when nothing.
  virtual std::string Settings() const { return {}; }
};

// What opens a line: port `number` at `baud`; null, with the reason in `why`
// when given, when it cannot. Port keeps one (Port::Opener); the trace wraps one.
using LineOpener = std::function<std::unique_ptr<Line>(std::int32_t number, std::int32_t baud, std::string* why)>;

// The millisecond tick: a 32-bit count that wraps after about 49.7 days.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint32_t NowMs() = 0;
};

// The operating system's millisecond tick.
Clock& SystemClock();

// The device that port number `number` names, or an empty string when it
// names none. Linux: $KORVANE_COM<n> when set and not empty, else
// /dev/ttyS<n-1> for n >= 1. Windows: \\.\COM<n> for n >= 1.
std::string ComDeviceName(std::int32_t number);

}  // namespace korvane
