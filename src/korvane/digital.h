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

// The operations: one exchange each on `port`, opened on demand. The reading
// is meaningful when the status is StatusOk.
Result<std::int32_t> DigIn(Port& port, std::int32_t address, std::int32_t channel);
Result<std::int32_t> DigInExt(Port& port, std::int32_t address, std::int32_t channel);
Result<std::int32_t> Dig4In(Port& port, std::int32_t address);
Result<std::int32_t> Dig16In(Port& port, std::int32_t address);
Result<> DigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state);

}  // namespace korvane
