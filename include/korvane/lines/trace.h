// SPDX-License-Identifier: MIT
// The frame trace: a Line decorator that logs every frame written and every
// chunk read, and other events of the line (CallTrace, call_trace.h, logs
// whole calls to it). The C interface switches it on by
// itself when KORVANE_TRACE names a file ("-" for standard error); the tool's
// --trace uses the same decorator. Tracing never changes a result and never
// blocks a call: a line that cannot be written at once is dropped (the next
// line written says how many were), never an error of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvane/line.h"

namespace korvane {

// Bytes shown printable: printable ASCII as it is, a backslash as \\, 0x00 as
// \0, every other byte as \xNN (STX is \x02, ETX \x03). DecodeEscapes-style
// readers get the bytes back.
std::string EscapeBytes(std::string_view bytes);

// Where trace lines go. Each line starts with a monotonic timestamp in
// microseconds; lines from several threads never interleave; no line is
// longer than MaxTraceLineBytes.
class TraceLog {
 public:
  // Receives one whole line, without its line end.
  using Sink = std::function<void(std::string_view line)>;
  // True when a device path names the file or device the lines go to.
  using Destination = std::function<bool(const std::string& device)>;

  explicit TraceLog(Sink sink) : sink_(std::move(sink)) {}

  // The log that $KORVANE_TRACE names: a file opened for appending, or
  // standard error for "-". Null when the variable is unset or empty, or the
  // file cannot be opened (a FIFO that nobody reads cannot; standard error
  // cannot when the host has closed it). On POSIX the file is opened without
  // blocking and kept on a descriptor above 2; "-" writes to a duplicate of
  // descriptor 2 made now, only when there is room at once.
  static std::shared_ptr<TraceLog> FromEnvironment();
  // A log appended to `path` ("-": standard error); null when it cannot be opened.
  static std::shared_ptr<TraceLog> ToFile(const std::string& path);

  // "-> BYTES" for a frame written (with a note when the write failed),
  // "<- BYTES" for a chunk read.
  void Written(std::string_view bytes, bool ok) noexcept;
  void Read(std::string_view bytes) noexcept;
  // Any other event worth a line (an open, a failed open, a lost line).
  void Note(std::string_view text) noexcept;
  // The device or URL the calls go to, named in the lines of calls that
  // failed for it.
  void SetDevice(std::string_view device) noexcept;
  // A line has just been opened on `device`, and nothing written to it yet:
  // when the log writes to that very device, it writes there no more and
  // moves to standard error (unless that is the device too: then nowhere),
  // where its first line says why. A log that names no file does nothing.
  void KeepOffLine(const std::string& device) noexcept;
  std::string Device();

 private:
  void Emit(std::string_view text) noexcept;

  std::mutex lock_;
  Sink sink_;
  Destination destination_;       // empty when the log cannot tell
  std::string destination_name_;  // its file, or "standard error"
  std::string device_;
};

// The longest trace line, its time stamp included and its line end not: a
// whole 4 KiB reply chunk escaped would be four times as long, and a line
// this size goes to a pipe in one atomic write. Longer text is cut, with
// " ... (N more)" (at most LongLineMarkBytes) at the end.
inline constexpr std::size_t MaxTraceLineBytes = 1024;
inline constexpr std::size_t LongLineMarkBytes = 32;

// Logs what crosses `inner` to `log`; everything else passes straight through.
class TraceLine final : public Line {
 public:
  TraceLine(std::unique_ptr<Line> inner, std::shared_ptr<TraceLog> log, std::string name = "the line")
      : inner_(std::move(inner)), log_(std::move(log)), name_(std::move(name)) {}

  bool Write(std::string_view bytes) override;
  std::uint32_t BytesWaiting() override { return inner_->BytesWaiting(); }
  std::string Read() override;
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override { return inner_->WaitBytes(milliseconds); }
  std::string ReadWaiting(std::uint32_t count) override;
  bool DiscardInput(std::uint32_t* discarded) override;
  bool Lost() noexcept override { return inner_->Lost(); }
  void ForsakeInherited() noexcept override { inner_->ForsakeInherited(); }
  int IdleDescriptor() const noexcept override { return inner_->IdleDescriptor(); }
  bool WriteWaitsForTheWire() const noexcept override { return inner_->WriteWaitsForTheWire(); }
  std::string Settings() const override { return inner_->Settings(); }

 private:
  std::unique_ptr<Line> inner_;
  std::shared_ptr<TraceLog> log_;
  std::string name_;
};

// An opener that opens with `inner` and wraps each line it gets in a
// TraceLine on `log`; a null log leaves the opener as it is. Its lines name
// `device` ("opened /dev/ttyUSB0 at 9600 baud", "could not open ...: not a
// serial device"), or when it is empty the device or URL the port number
// names (ComDeviceName) with the number.
LineOpener TracingOpener(LineOpener inner, std::shared_ptr<TraceLog> log, std::string device = {});

}  // namespace korvane
