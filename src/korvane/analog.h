// The analog channel commands: ADIn (one input), AD8In (eight inputs), DAOut.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/port.h"
#include "korvane/result.h"

namespace korvane {

std::string ADInFrame(std::int32_t address, std::int32_t channel);   // #<a>A<ch>$
std::string AD8InFrame(std::int32_t address);                         // #<a>L$
std::string DAOutFrame(std::int32_t address, std::int32_t channel, float value);  // #<a>D<ch><v:4>$

// The value field DAOut sends: rounded half to even, clamped to the 32-bit
// range; NaN gives 0.
std::int32_t DAOutValue(float value);

// Readings from a reply that has the success shape.
float ParseADInReply(std::string_view reply);
std::array<std::int32_t, 8> ParseAD8InReply(std::string_view reply);

// The operations: one exchange each on `port`, opened on demand. The reading
// is meaningful when the status is StatusOk; ADIn's is -1.0 otherwise.
Result<float> ADIn(Port& port, std::int32_t address, std::int32_t channel);
Result<std::array<std::int32_t, 8>> AD8In(Port& port, std::int32_t address);
Result<> DAOut(Port& port, std::int32_t address, std::int32_t channel, float value);

}  // namespace korvane
