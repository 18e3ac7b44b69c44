// The analog channel commands: ADIn (one input), AD8In (eight inputs), DAOut.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/port.h"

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

// Value is -1.0 on every path but success.
std::int32_t ADIn(Port& port, std::int32_t& address, std::int32_t channel, float& value);
// Values untouched on failure.
std::int32_t AD8In(Port& port, std::int32_t& address, std::int32_t (&values)[8]);
std::int32_t DAOut(Port& port, std::int32_t& address, std::int32_t channel, float value);

}  // namespace korvane
