// What a channel operation of the C++ core returns: its status and, on
// success, its reading. The core never writes to its caller's variables; the
// C interface applies the address rule (AddressBecomesInvalid) itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvane/korvane.h"

namespace korvane {

// A status of the C++ core only; the C interface never returns it. The
// operation refused an argument whose frame a module would read as another
// command (see ADInRefusal ... DigOutRefusal): nothing was sent and the port
// was not opened. Like -2 it leaves the address valid.
inline constexpr std::int32_t StatusInvalidArgument = -6;

// The status in words, as messages and traces show it.
constexpr std::string_view StatusText(std::int32_t status) noexcept {
  switch (status) {
    case StatusOk: return "ok";
    case StatusBadReply: return "bad reply";
    case StatusPortNotOpen: return "port not open";
    case StatusModuleError: return "module error";
    case StatusNoReply: return "no reply";
    case StatusOutOfMemory: return "out of memory";
    case StatusInvalidArgument: return "invalid argument";
    default: return "unknown status";
  }
}

// After a failed exchange (-1, -3, -4) the C interface sets the caller's
// address variable to -1; after success, -2, -5 (and the core's -6) it leaves
// it alone.
constexpr bool AddressBecomesInvalid(std::int32_t status) noexcept {
  return status == StatusBadReply || status == StatusModuleError || status == StatusNoReply;
}

// A status and, when it is StatusOk, the reading. On any other status `value`
// holds the operation's documented default (ADIn: -1.0; the others: zero).
template <class T = void>
struct Result {
  std::int32_t status = StatusOk;
  T value{};

  bool ok() const noexcept { return status == StatusOk; }
  bool address_becomes_invalid() const noexcept { return AddressBecomesInvalid(status); }
};

template <>
struct Result<void> {
  std::int32_t status = StatusOk;

  bool ok() const noexcept { return status == StatusOk; }
  bool address_becomes_invalid() const noexcept { return AddressBecomesInvalid(status); }
};

}  // namespace korvane
