// The digital channel commands: DigIn, DigInExt, Dig4In, Dig16In, DigOut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/port.h"
#include "korvane/result.h"

namespace korvane {

std::string DigInFrame(std::int32_t address, std::int32_t channel);     // #<a>E<ch>$
std::string DigInExtFrame(std::int32_t address, std::int32_t channel);  // #<a>U<ch>$
std::string Dig4InFrame(std::int32_t address);                          // #<a>F$
std::string Dig16InFrame(std::int32_t address);                         // #<a>V$
// Channel <= 15: #<a>S<ch:2><state>$; channel >= 16: #<a>C<ch-16:2><state>$
std::string DigOutFrame(std::int32_t address, std::int32_t channel, std::int32_t state);

// Readings from a reply that has the success shape.
std::int32_t ParseDigInReply(std::string_view reply);    // the one character after the first STX
std::int32_t ParseDigWordReply(std::string_view reply);  // the text between the first STX and the ETX after it

// The highest digital output channel: above it the channel field of the C
// frame (channel - 16) outgrows its two digits, so that channel 116 with
// state 1 would go out as #<a>C1001$.
inline constexpr std::int32_t MaxDigitalOutputChannel = 115;

// Why the operations below refuse these arguments, naming the limit
// ("digital output state 2 is neither 0 nor 1"), or an empty string when they
// take them. A refused argument is one whose frame a module would read as
// another command: a negative channel, a digital output channel above 115, a
// digital output state other than 0 and 1.
std::string DigInRefusal(std::int32_t channel);
std::string DigInExtRefusal(std::int32_t channel);
std::string DigOutRefusal(std::int32_t channel, std::int32_t state);

// The operations: one exchange each on `port`, opened on demand. The reading
// is meaningful when the status is StatusOk. Arguments that a ...Refusal
// above names give StatusInvalidArgument with nothing sent and the port not
// opened.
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
