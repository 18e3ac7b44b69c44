// SPDX-License-Identifier: MIT
// The analog channel commands: ADIn (one input), AD8In (eight inputs), DAOut.
// Their frames, replies and refusals are rows of the operations table.
#pragma once

#include <array>
#include <cstdint>

#include "korvane/operations.h"
#include "korvane/port.h"
#include "korvane/result.h"

namespace korvane {

// The operations: one exchange each on `port`, opened on demand. The reading
// is meaningful when the status is StatusOk; ADIn's is -1.0 otherwise.
// Arguments that ADInRefusal or DAOutRefusal names give StatusInvalidArgument
// with nothing sent and the port not opened.
Result<float> ADIn(Port& port, std::int32_t address, std::int32_t channel);
Result<std::array<std::int32_t, 8>> AD8In(Port& port, std::int32_t address);
Result<> DAOut(Port& port, std::int32_t address, std::int32_t channel, float value);

// The same exchanges for every argument, as the C interface makes them: a
// refused channel goes into the frame as it is.
namespace unchecked {
Result<float> ADIn(Port& port, std::int32_t address, std::int32_t channel);
Result<> DAOut(Port& port, std::int32_t address, std::int32_t channel, float value);
}  // namespace unchecked

}  // namespace korvane
