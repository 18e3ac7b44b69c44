// SPDX-License-Identifier: MIT
// The statuses in one table: one row per status a channel operation returns,
// with its words (as messages and traces show it) and its key (as the tool's
// JSON and the gateway's payloads name it). What the korvane tool makes of
// each (exit status, message) is the tool's own table (common/statuses.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "korvane.h"  // the C header: beside this one here, one level up once installed

namespace korvane {

// A status as the C++ core returns it: the C interface's KorvaneStatus
// (StatusOk ... StatusInvalidArgument, the C exports return its value as
// int32_t).
using Status = ::KorvaneStatus;
static_assert(sizeof(Status) == sizeof(std::int32_t), "a status crosses the C interface as an int32_t");

// The C++ operations refuse with StatusInvalidArgument an argument whose
// frame a module would read as another command, or an analog output value
// it would get clamped (see ADInRefusal ... DigOutRefusal); the C interface
// a null pointer. Nothing was sent and the port was not opened. Like -2 it
// leaves the address valid.
using ::StatusInvalidArgument;

struct StatusInfo {
  Status code;
  std::string_view words;  // "bad reply"
  std::string_view key;    // "bad_reply"
};

inline constexpr StatusInfo Statuses[] = {
    {StatusOk, "ok", "ok"},
    {StatusBadReply, "bad reply", "bad_reply"},
    {StatusPortNotOpen, "port not open", "port_not_open"},
    {StatusModuleError, "module error", "module_error"},
    {StatusNoReply, "no reply", "no_reply"},
    {StatusOutOfMemory, "out of memory", "out_of_memory"},
    {StatusInvalidArgument, "invalid argument", "invalid_argument"},
};

// What an unknown status gives.
inline constexpr StatusInfo UnknownStatus{StatusOk, "unknown status", "unknown"};

// The row of `status`; UnknownStatus (with this code) when there is none.
constexpr StatusInfo StatusOf(std::int32_t status) noexcept {
  for (const StatusInfo& row : Statuses) {
    if (row.code == status) return row;
  }
  StatusInfo unknown = UnknownStatus;
  unknown.code = static_cast<Status>(status);
  return unknown;
}

// The status in words, as messages and traces show it.
constexpr std::string_view StatusText(std::int32_t status) noexcept { return StatusOf(status).words; }

}  // namespace korvane
