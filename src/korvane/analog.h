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

// The highest analog output channel: DAOut's channel field has no width, so
// channel 12 with value 5 would go out as #<a>D120005$, which a module reads
// as output 1 set to 20005.
inline constexpr std::int32_t MaxAnalogOutputChannel = 9;

// Why the operations below refuse these arguments, naming the limit ("analog
// output channel 12 is outside 0-9"), or an empty string when they take them.
// A refused argument is one whose frame a module would read as another
// command: a negative channel, an analog output channel above 9.
std::string ADInRefusal(std::int32_t channel);
std::string DAOutRefusal(std::int32_t channel);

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
