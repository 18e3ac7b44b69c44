// SPDX-License-Identifier: MIT
// The statuses in one table: one row per status a channel operation returns,
// with its words (as messages and traces show it), its key (as the tool's
// JSON and the gateway's payloads name it), the korvane tool's exit status,
// the wording of the tool's failure message and how `korvane scan` tells of a
// module whose reply had it. Adding a status is adding a row.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "korvane.h"  // the C header: beside this one here, one level up once installed

namespace korvane {

// The C++ operations refuse with it an argument whose frame a module would
// read as another command, or an analog output value it would get clamped
// (see ADInRefusal ... DigOutRefusal); the C interface a null pointer.
// Nothing was sent and the port was not opened. Like -2 it leaves the
// address valid.
using ::StatusInvalidArgument;

struct StatusInfo {
  std::int32_t code;
  std::string_view words;  // "bad reply"
  std::string_view key;    // "bad_reply"
  int exit_code;           // the korvane tool's exit status for it
  // The tool's failure message: "{module}" stands for "module <a> on <device>",
  // "{address}" for the address alone, "{timeout}" for the reply deadline in ms.
  std::string_view failure;
  // How `korvane scan` tells of a module that answered with this status.
  std::string_view answered;
};

inline constexpr StatusInfo Statuses[] = {
    {StatusOk, "ok", "ok", 0, "{module}: unexpected status {status}", "answered"},
    {StatusBadReply, "bad reply", "bad_reply", 1, "{module} sent a reply korvane could not read",
     "answered, but the reply could not be read"},
    {StatusPortNotOpen, "port not open", "port_not_open", 2, "the port is not open",
     "answered, but the reply could not be read"},
    {StatusModuleError, "module error", "module_error", 3, "{module} reported an error", "answered with an error"},
    {StatusNoReply, "no reply", "no_reply", 4, "{module} did not answer within {timeout} ms",
     "answered, but the reply could not be read"},
    {StatusOutOfMemory, "out of memory", "out_of_memory", 5, "out of memory while talking to {module}",
     "answered, but the reply could not be read"},
    {StatusInvalidArgument, "invalid argument", "invalid_argument", 64,
     "module {address}: a module would read that frame as another command; nothing was sent",
     "answered, but the reply could not be read"},
};

// What an unknown status gives.
inline constexpr StatusInfo UnknownStatus{0,
                                          "unknown status",
                                          "unknown",
                                          1,
                                          "{module}: unexpected status {status}",
                                          "answered, but the reply could not be read"};

// The row of `status`; UnknownStatus (with this code) when there is none.
constexpr StatusInfo StatusOf(std::int32_t status) noexcept {
  for (const StatusInfo& row : Statuses) {
    if (row.code == status) return row;
  }
  StatusInfo unknown = UnknownStatus;
  unknown.code = status;
  return unknown;
}

// The status in words, as messages and traces show it.
constexpr std::string_view StatusText(std::int32_t status) noexcept { return StatusOf(status).words; }

}  // namespace korvane
