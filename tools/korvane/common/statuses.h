// SPDX-License-Identifier: MIT
// What the tool makes of each status of the core's table (korvane/status.h):
// its exit status, its failure message and how `korvane scan` tells of a
// module whose reply had it. Adding a status to the core is adding a row here.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/report.h"
#include "korvane/status.h"

namespace korvane::cli {

struct ToolStatus {
  std::int32_t code;
  int exit_code;  // the tool's exit status for it
  // The failure message: "{module}" stands for "module <a> on <device>",
  // "{address}" for the address alone, "{timeout}" for the reply deadline in ms.
  std::string_view failure;
  // How `korvane scan` tells of a module that answered with this status.
  std::string_view answered;
};

inline constexpr ToolStatus ToolStatuses[] = {
    {StatusOk, ExitOk, "{module}: unexpected status {status}", "answered"},
    {StatusBadReply, ExitBadReply, "{module} sent a reply korvane could not read",
     "answered, but the reply could not be read"},
    {StatusPortNotOpen, ExitCannotOpen, "the port is not open", "answered, but the reply could not be read"},
    {StatusModuleError, ExitModuleError, "{module} reported an error", "answered with an error"},
    {StatusNoReply, ExitNoReply, "{module} did not answer within {timeout} ms",
     "answered, but the reply could not be read"},
    {StatusOutOfMemory, ExitOutOfMemory, "out of memory while talking to {module}",
     "answered, but the reply could not be read"},
    {StatusInvalidArgument, ExitUsage,
     "module {address}: a module would read that frame as another command; nothing was sent",
     "answered, but the reply could not be read"},
};

// What a status without a row gives.
inline constexpr ToolStatus UnknownToolStatus{0, ExitBadReply, "{module}: unexpected status {status}",
                                              "answered, but the reply could not be read"};

// The row of `status`; UnknownToolStatus (with this code) when there is none.
constexpr ToolStatus ToolStatusOf(std::int32_t status) noexcept {
  for (const ToolStatus& row : ToolStatuses) {
    if (row.code == status) return row;
  }
  ToolStatus unknown = UnknownToolStatus;
  unknown.code = status;
  return unknown;
}

}  // namespace korvane::cli
