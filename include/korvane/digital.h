// SPDX-License-Identifier: MIT
// The digital channel commands: DigIn, DigInExt, Dig4In, Dig16In, DigOut.
// Their frames, replies and refusals are rows of the operations table.
#pragma once

#include <cstdint>

#include "korvane/operations.h"
#include "korvane/port.h"
#include "korvane/result.h"

namespace korvane {

// The operations: one exchange each on `port`, opened on demand. The reading
// is meaningful when the status is StatusOk. Arguments that a ...Refusal
// names give StatusInvalidArgument with nothing sent and the port not opened.
Result<std::int32_t> DigIn(Port& port, std::int32_t address, std::int32_t channel);
Result<std::int32_t> DigInExt(Port& port, std::int32_t address, std::int32_t channel);
Result<std::int32_t> Dig4In(Port& port, std::int32_t address);
Result<std::int32_t> Dig16In(Port& port, std::int32_t address);
Result<> DigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state);

// The same exchanges for every argument, as the C interface makes them: a
// refused channel or state goes into the frame as it is.
namespace unchecked {
Result<std::int32_t> DigIn(Port& port, std::int32_t address, std::int32_t channel);
Result<std::int32_t> DigInExt(Port& port, std::int32_t address, std::int32_t channel);
Result<> DigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state);
}  // namespace unchecked

}  // namespace korvane
