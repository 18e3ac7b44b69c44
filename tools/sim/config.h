// SPDX-License-Identifier: MIT
// The simulator's configuration file: one statement a line, words separated
// by blanks, "#" at the start of a word begins a comment. Statements before
// the first "module" line are about the line and the whole bus; those after
// "module ADDR" describe that module. docs/simulator.md has the full list.
//
//   baud 9600
//   turnaround 5
//   fault error-rate 0.05
//   module 1
//   ai 0 sine 2048 1000 5000
//   di 3 toggle 500
//   word16 0xBEEF 0x
//   fault delay 3500
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"

namespace korvane::sim {

// What a configuration (a file or the command line) may ask for.
// A file is read whole before it is parsed; a bus written by hand is a few kilobytes.
inline constexpr std::size_t MaxConfigBytes = 1 << 20;
// Every address of a default scan (0-255); each module keeps its channels in memory.
inline constexpr std::size_t MaxModules = 256;
// Turnaround, delays, chunk gaps, periods and toggles: an hour is far past any
// host's deadline and keeps the microsecond schedule of a reply far from overflow.
inline constexpr std::int64_t MaxMilliseconds = 3'600'000;
// The noise of a flood is one buffer per answer.
inline constexpr std::int64_t MaxFloodBytes = 1 << 20;
// Counts of reply bytes (hangup-after, chunk size): a reply is a few dozen bytes and its garbage.
inline constexpr std::int64_t MaxReplyBytes = 65536;
// Pacing: the fastest rate a serial port is set to.
inline constexpr std::int64_t MaxBaud = 4'000'000;

class ConfigError : public std::runtime_error {
 public:
  ConfigError(std::size_t line, const std::string& message, const std::string& where = "")
      : std::runtime_error(Place(line, where) + message), line_(line), message_(message) {}
  // 1-based; 0 when the error is not about a line of a file.
  std::size_t line() const noexcept { return line_; }
  // The error without its place.
  const std::string& message() const noexcept { return message_; }

 private:
  // "file:3: ", "file: ", "line 3: " or nothing.
  static std::string Place(std::size_t line, const std::string& where) {
    std::string n = line ? std::to_string(line) : "";
    if (!where.empty()) return where + (line ? ":" + n : "") + ": ";
    return line ? "line " + n + ": " : "";
  }
  std::size_t line_;
  std::string message_;
};

// Throws ConfigError.
BusConfig ParseConfig(std::string_view text);
// Reads and parses a file; ConfigError also when it cannot be read, is a
// directory or holds more than MaxConfigBytes (a device such as /dev/zero).
BusConfig LoadConfig(const std::string& path);

// The faults, by the names the file ("fault NAME ARGS...") and the command
// line ("--NAME ARG,ARG") share: silent, delay MS, chunks K GAP_MS,
// stray-zero, garbage TEXT, error-rate P, hangup-after N, flood N.
// How many arguments fault `name` takes; nullopt when there is no such fault.
std::optional<std::size_t> FaultArity(std::string_view name);
// Turns fault `name` on in `faults`. Throws ConfigError (line 0) for an
// unknown name, a wrong number of arguments or a bad value (a negative one,
// or one past the limits above).
void ApplyFault(Faults& faults, std::string_view name, const std::vector<std::string>& args);

// TEXT with \xNN, \0, \r, \n, \t, \s (blank) and \\ decoded.
std::string DecodeEscapes(std::string_view text);

}  // namespace korvane::sim
