// SPDX-License-Identifier: MIT
// The frame builders for any 32-bit address, channel and state and any float
// bit pattern: each frame is printf's rendering of its template, is "#" ...
// "$" in printable ASCII with no other "#" or "$", and its address and
// channel fields parse back to what was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/text.h"
#include "reference.h"

namespace {

using korvane::fuzz::Printf;

// The value field of DAOut: nearest, ties to even (the default rounding
// mode), clamped to 32 bits; NaN is 0.
std::int32_t ReferenceDAOutValue(float value) {
  // NaN has to go first: it fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // A double holds every float exactly, so widening adds no rounding of its own; 2.5 gives 2 and
  // 3.5 gives 4.
  const double rounded = std::nearbyint(static_cast<double>(value));
  // Both limits are exact as doubles, and testing them before the cast keeps out-of-range values
  // and infinities away from an undefined conversion.
  if (rounded >= 2147483647.0) return INT32_MAX;
  if (rounded <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(rounded);
}

// "#", the address, one command letter, the arguments, "$"; the address
// parses back. Returns the arguments.
std::string_view CheckShape(std::string_view frame, std::int32_t address, char letter) {
  FUZZ_CHECK(frame.size() >= 3 && frame.front() == '#' && frame.back() == '$', "frame \"%.*s\"",
             static_cast<int>(frame.size()), frame.data());
  for (char c : frame) FUZZ_CHECK(c > 0x20 && c < 0x7f, "byte 0x%02x in a frame", static_cast<unsigned char>(c));
  // The search for "#" starts at 1 to skip the opening one; the first "$" found must also be the
  // last character.
  FUZZ_CHECK(frame.find('#', 1) == std::string_view::npos && frame.find('$') == frame.size() - 1,
             "a second frame marker in \"%.*s\"", static_cast<int>(frame.size()), frame.data());
  // A decimal address holds only digits and perhaps a "-", so the first match of the letter ends
  // the address field.
  const std::size_t at = frame.find(letter, 1);
  FUZZ_CHECK(at != std::string_view::npos, "no '%c' in \"%.*s\"", letter, static_cast<int>(frame.size()), frame.data());
  // The fallback differs from address in its lowest bit, so a failed parse can never pass for a
  // correct one.
  const std::int32_t back = korvane::ParseIntOr(frame.substr(1, at - 1), address ^ 1);
  FUZZ_CHECK(back == address, "address %d came back as %d", address, back);
  // For "#12A3$" at is 3: the address is the 2 characters from 1, and the arguments are the 1
  // character from 4. The view points into the caller's frame, which must outlive it.
  return frame.substr(at + 1, frame.size() - at - 2);
}

void CheckChannelFrame(const std::string& frame, const char* format, char letter, std::int32_t address,
                       std::int32_t channel) {
  FUZZ_CHECK(frame == Printf(format, address, channel), "\"%s\" for %d, %d", frame.c_str(), address, channel);
  const std::int32_t back = korvane::ParseIntOr(CheckShape(frame, address, letter), channel ^ 1);
  FUZZ_CHECK(back == channel, "channel %d came back as %d", channel, back);
}

void CheckAddressFrame(const std::string& frame, const char* format, char letter, std::int32_t address) {
  FUZZ_CHECK(frame == Printf(format, address), "\"%s\" for %d", frame.c_str(), address);
  FUZZ_CHECK(CheckShape(frame, address, letter).empty(), "arguments in \"%s\"", frame.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The order of these draws decides which input bytes feed which value, so changing it changes
  // what saved inputs test.
  const auto address = in.ConsumeIntegral<std::int32_t>();
  const auto channel = in.ConsumeIntegral<std::int32_t>();
  const auto state = in.ConsumeIntegral<std::int32_t>();
  const auto bits = in.ConsumeIntegral<std::uint32_t>();
  float value;
  std::memcpy(&value, &bits, sizeof value);  // every pattern: NaNs, infinities, subnormals

  CheckChannelFrame(korvane::ADInFrame(address, channel), "#%dA%d$", 'A', address, channel);
  CheckChannelFrame(korvane::DigInFrame(address, channel), "#%dE%d$", 'E', address, channel);
  CheckChannelFrame(korvane::DigInExtFrame(address, channel), "#%dU%d$", 'U', address, channel);
  CheckAddressFrame(korvane::AD8InFrame(address), "#%dL$", 'L', address);
  CheckAddressFrame(korvane::Dig4InFrame(address), "#%dF$", 'F', address);
  CheckAddressFrame(korvane::Dig16InFrame(address), "#%dV$", 'V', address);

  const std::int32_t field = ReferenceDAOutValue(value);
  // Checked apart from the frame, so that a rounding or clamping mismatch shows up before any
  // formatting one.
  FUZZ_CHECK(korvane::DAOutValue(value) == field, "DAOutValue(%a) = %d, want %d", static_cast<double>(value),
             korvane::DAOutValue(value), field);
  const std::string daout = korvane::DAOutFrame(address, channel, value);
  // Nothing separates channel from value: address 1, channel 3 and value 25 give "#1D30025$".
  FUZZ_CHECK(daout == Printf("#%dD%d%.4d$", address, channel, field), "\"%s\"", daout.c_str());
  // The value is the last field: its text after the channel's parses back.
  const std::string_view daout_arguments = CheckShape(daout, address, 'D');
  // Only the known length of the channel's text tells where the value starts: "30025" less 1
  // character leaves "0025", which parses as 25.
  const std::string channel_text = korvane::FormatNumberText(channel);
  FUZZ_CHECK(korvane::ParseIntOr(daout_arguments.substr(channel_text.size()), field ^ 1) == field,
             "value %d does not come back from \"%s\"", field, daout.c_str());

  // Negative channels count as low and go out unchanged under "S"; channel 16 becomes 0 under "C".
  // The subtraction cannot overflow, since it runs only above 15.
  const bool low = channel <= 15;
  const std::int32_t wire_channel = low ? channel : channel - 16;
  const std::string digout = korvane::DigOutFrame(address, channel, state);
  FUZZ_CHECK(digout == Printf(low ? "#%dS%.2d%d$" : "#%dC%.2d%d$", address, wire_channel, state), "\"%s\"",
             digout.c_str());
  const std::string_view digout_arguments = CheckShape(digout, address, low ? 'S' : 'C');
  const std::string state_text = korvane::FormatNumberText(state);
  // The state is cut from the end because the channel's width varies: channel 18 with state 1 has
  // the arguments "021", leaving "02", which is wire channel 2.
  const std::string_view channel_field = digout_arguments.substr(0, digout_arguments.size() - state_text.size());
  FUZZ_CHECK(korvane::ParseIntOr(channel_field, wire_channel ^ 1) == wire_channel, "channel of \"%s\"", digout.c_str());
  // Precision 2 is a minimum, so the width is fixed only for 0 to 99; -1 prints as "-01" and 100
  // as "100".
  FUZZ_CHECK(wire_channel < 0 || wire_channel > 99 || channel_field.size() == 2, "two channel digits in \"%s\"",
             digout.c_str());
  return 0;
}
