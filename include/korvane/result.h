// SPDX-License-Identifier: MIT
// What a channel operation of the C++ core returns: its status and, on
// success, its reading. The core never writes to its caller's variables; the
// C interface applies the address rule (AddressBecomesInvalid) itself.
#pragma once

#include <cstdint>

#include "korvane.h"  // the C header: beside this one here, one level up once installed
#include "korvane/status.h"

namespace korvane {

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
  Status status = StatusOk;
  T value{};

  bool ok() const noexcept { return status == StatusOk; }
  bool address_becomes_invalid() const noexcept { return AddressBecomesInvalid(status); }
};

template <>
struct Result<void> {
  Status status = StatusOk;

  bool ok() const noexcept { return status == StatusOk; }
  bool address_becomes_invalid() const noexcept { return AddressBecomesInvalid(status); }
};

}  // namespace korvane
