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
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"

namespace korvane::sim {

class ConfigError : public std::runtime_error {
 public:
  ConfigError(std::size_t line, const std::string& message, const std::string& where = "")
      : std::runtime_error(Place(line, where) + message),
        line_(line),
        message_(message) {}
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
// Reads and parses a file; ConfigError also when it cannot be read.
BusConfig LoadConfig(const std::string& path);

// The faults, by the names the file ("fault NAME ARGS...") and the command
// line ("--NAME ARG,ARG") share: silent, delay MS, chunks K GAP_MS,
// stray-zero, garbage TEXT, error-rate P, hangup-after N, flood N.
// How many arguments fault `name` takes; nullopt when there is no such fault.
std::optional<std::size_t> FaultArity(std::string_view name);
// Turns fault `name` on in `faults`. Throws ConfigError (line 0) for an
// unknown name, a wrong number of arguments or a bad value.
void ApplyFault(Faults& faults, std::string_view name, const std::vector<std::string>& args);

// TEXT with \xNN, \0, \r, \n, \t, \s (blank) and \\ decoded.
std::string DecodeEscapes(std::string_view text);

}  // namespace korvane::sim
