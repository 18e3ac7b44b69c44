// SPDX-License-Identifier: MIT
#include "korvane/operations.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "korvane/text.h"

namespace korvane {

namespace {

// The text after the first STX; empty when there is none.
std::string_view AfterStx(std::string_view reply) {
  std::size_t stx = reply.find(STX);
  return stx == std::string_view::npos ? std::string_view() : reply.substr(stx + 1);
}

// The i-th four-character field of `data` (shorter or empty where it runs out).
std::string_view Field4(std::string_view data, std::size_t i) {
  // The guard is needed because substr throws when the start lies past the end. With 10 characters
  // of data, field 2 starts at 8 and has two characters, while field 3 would start at 12 and is
  // empty.
  return i * 4 < data.size() ? data.substr(i * 4, 4) : std::string_view();
}

// An empty string means the channel is accepted, which is how Perform reads every refusal. Only
// the lower bound is checked.
std::string BelowZero(std::string_view what, std::int32_t channel) {
  if (channel >= 0) return {};
  return std::string(what) + " channel " + FormatNumberText(channel) + " is below 0";
}

std::string NoRefusal(const OpArguments&) { return {}; }

// Half to even, whatever rounding mode the host has set.
double RoundHalfToEven(double v) {
  double rounded = std::floor(v);
  const double fraction = v - rounded;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
  return rounded;
}

// A value as it was given: a whole number up to 10^15 in full, else nine
// significant digits, which tell every float apart.
std::string ValueText(double value) {
  char text[32];
  const bool whole = std::fabs(value) < 1e15 && value == std::floor(value);
  std::snprintf(text, sizeof text, whole ? "%.0f" : "%.9g", value);
  return text;
}

void ParseOne(std::string_view reply, Readings& values) { values[0] = ParseADInReply(reply); }
void ParseEight(std::string_view reply, Readings& values) {
  const auto eight = ParseAD8InReply(reply);
  for (std::size_t i = 0; i < eight.size(); ++i) values[i] = eight[i];
}
void ParseBit(std::string_view reply, Readings& values) { values[0] = ParseDigInReply(reply); }
void ParseWord(std::string_view reply, Readings& values) { values[0] = ParseDigWordReply(reply); }

using A = const OpArguments&;
constexpr auto Data = CommandKind::DataCommand;
constexpr auto Ack = CommandKind::AckCommand;

// Constant-initialized, so that tables built from it at start-up see it whole.
// clang-format off
constexpr Operation Table[] = {
  // op          name        key      letter kind  stop        channel values bits   shape        failure
  {Op::ADIn,     "ADIn",     "ain",   'A',   Data, OkMarker,   true,   1,     false, "A<C>",      -1.0,
   [](A a) { return ADInRefusal(a.channel); }, [](A a) { return ADInFrame(a.address, a.channel); }, ParseOne},
  {Op::AD8In,    "AD8In",    "ain8",  'L',   Data, OkMarker,   false,  8,     false, "L",         0.0,
   NoRefusal, [](A a) { return AD8InFrame(a.address); }, ParseEight},
  {Op::DAOut,    "DAOut",    "aout",  'D',   Ack,  OkMarker,   true,   0,     false, "D<C><V>",   0.0,
   [](A a) { return DAOutRefusal(a.channel, a.value); }, [](A a) { return DAOutFrame(a.address, a.channel, a.value); }, nullptr},
  {Op::DigIn,    "DigIn",    "din",   'E',   Data, EtxMarker,  true,   1,     true, "E<C>",      0.0,
   [](A a) { return DigInRefusal(a.channel); }, [](A a) { return DigInFrame(a.address, a.channel); }, ParseBit},
  {Op::DigInExt, "DigInExt", "dinx",  'U',   Data, EtxMarker,  true,   1,     true, "U<C>",      0.0,
   [](A a) { return DigInExtRefusal(a.channel); }, [](A a) { return DigInExtFrame(a.address, a.channel); }, ParseBit},
  {Op::Dig4In,   "Dig4In",   "din4",  'F',   Data, EtxMarker,  false,  1,     false, "F",         0.0,
   NoRefusal, [](A a) { return Dig4InFrame(a.address); }, ParseWord},
  {Op::Dig16In,  "Dig16In",  "din16", 'V',   Data, EtxMarker,  false,  1,     false, "V",         0.0,
   NoRefusal, [](A a) { return Dig16InFrame(a.address); }, ParseWord},
  {Op::DigOut,   "DigOut",   "dout",  'S',   Ack,  OkMarker,   true,   0,     false, "S<CC><S>",  0.0,
   [](A a) { return DigOutRefusal(a.channel, a.state); },
   [](A a) { return DigOutFrame(a.address, a.channel, a.state); }, nullptr},
};
// clang-format on

}  // namespace

std::span<const Operation> Operations() noexcept { return Table; }

// The enumerator value is the row index and is not checked, so the rows of Table must stay in the
// order of Op; changing one order alone would pick another command.
const Operation& OperationOf(Op op) noexcept { return Table[static_cast<std::size_t>(op)]; }

const Operation* FindOperation(std::string_view key) noexcept {
  for (const Operation& row : Table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

const Operation* FindOperationByLetter(char letter) noexcept {
  // DigOut above channel 15 sends 'C'.
  if (letter == 'C') return &OperationOf(Op::DigOut);
  for (const Operation& row : Table) {
    if (row.letter == letter) return &row;
  }
  return nullptr;
}

std::string CommandFrame(std::int32_t address, char letter, std::initializer_list<std::string_view> fields) {
  std::string frame = "#";
  frame += FormatNumberText(address);
  frame += letter;
  // Fields are joined with no separator, so callers pad them where a width matters. Address 1,
  // letter D and the fields "2" and "0100" give "#1D20100$".
  for (std::string_view field : fields) frame += field;
  frame += '$';
  return frame;
}

std::string ADInFrame(std::int32_t address, std::int32_t channel) {
  return CommandFrame(address, 'A', {FormatNumberText(channel)});
}

std::string AD8InFrame(std::int32_t address) { return CommandFrame(address, 'L'); }

std::int32_t DAOutValue(float value) {
  if (std::isnan(value)) return 0;
  const double rounded = RoundHalfToEven(value);
  if (rounded >= 2147483647.0) return 2147483647;
  if (rounded <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(rounded);
}

std::string DAOutFrame(std::int32_t address, std::int32_t channel, float value) {
  // Four digits is a minimum: 99.6 is sent as 0100, -5 as -0005, and 12345 keeps its five digits.
  return CommandFrame(address, 'D', {FormatNumberText(channel), FormatNumberText(DAOutValue(value), 4)});
}

std::string DigInFrame(std::int32_t address, std::int32_t channel) {
  return CommandFrame(address, 'E', {FormatNumberText(channel)});
}

std::string DigInExtFrame(std::int32_t address, std::int32_t channel) {
  return CommandFrame(address, 'U', {FormatNumberText(channel)});
}

std::string Dig4InFrame(std::int32_t address) { return CommandFrame(address, 'F'); }
std::string Dig16InFrame(std::int32_t address) { return CommandFrame(address, 'V'); }

std::string DigOutFrame(std::int32_t address, std::int32_t channel, std::int32_t state) {
  // Channels from 16 up use the second letter and count from 0 again: channel 18 with state 1
  // gives C, 02 and 1, while channel 15 still gives S and 15.
  const bool low = channel <= 15;
  return CommandFrame(address, low ? 'S' : 'C',
                      {FormatNumberText(low ? channel : channel - 16, 2), FormatNumberText(state)});
}

float ParseADInReply(std::string_view reply) { return static_cast<float>(ParseIntOr(Field4(AfterStx(reply), 0), -1)); }

std::array<std::int32_t, 8> ParseAD8InReply(std::string_view reply) {
  std::string_view data = AfterStx(reply);
  std::array<std::int32_t, 8> values{};
  // Each field falls back on its own, so a reply that ends after three good fields gives three
  // readings and five times -1.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = ParseIntOr(Field4(data, i), -1);
  return values;
}

std::int32_t ParseDigInReply(std::string_view reply) {
  std::size_t stx = reply.find(STX);
  if (stx == std::string_view::npos) return 0;
  return ParseIntOr(reply.substr(stx + 1, 1), 0);
}

std::int32_t ParseDigWordReply(std::string_view reply) {
  std::string_view rest = AfterStx(reply);
  if (reply.find(STX) == std::string_view::npos) return 0;
  // Searched behind the STX, because ClassifyReply accepts the two markers in either order; with
  // no ETX there the result is 0. STX, "$00FF", ETX gives 255, since ParseIntOr also takes
  // hexadecimal.
  std::size_t etx = rest.find(ETX);
  return ParseIntOr(etx == std::string_view::npos ? std::string_view() : rest.substr(0, etx), 0);
}

std::string ADInRefusal(std::int32_t channel) { return BelowZero("analog input", channel); }

std::string DAOutValueRefusal(double value) {
  if (std::isnan(value) || std::isinf(value))
    return "analog output value " + ValueText(value) + " is not a finite number";
  // Beyond the float range the value cannot even be converted.
  const bool fits_float = std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
  const double rounded = fits_float ? RoundHalfToEven(static_cast<float>(value)) : value;
  if (rounded >= -2147483648.0 && rounded <= 2147483647.0) return {};
  return "analog output value " + ValueText(value) +
         " does not fit in 32 bits after rounding (-2147483648 to 2147483647)";
}

std::string DAOutRefusal(std::int32_t channel, float value) {
  if (channel < 0 || channel > MaxAnalogOutputChannel) {
    return "analog output channel " + FormatNumberText(channel) + " is outside 0-" +
           FormatNumberText(MaxAnalogOutputChannel);
  }
  return DAOutValueRefusal(value);
}

std::string DigInRefusal(std::int32_t channel) { return BelowZero("digital input", channel); }
std::string DigInExtRefusal(std::int32_t channel) { return BelowZero("extended digital input", channel); }

std::string DigOutRefusal(std::int32_t channel, std::int32_t state) {
  if (channel < 0 || channel > MaxDigitalOutputChannel) {
    return "digital output channel " + FormatNumberText(channel) + " is outside 0-" +
           FormatNumberText(MaxDigitalOutputChannel);
  }
  if (state != 0 && state != 1) return "digital output state " + FormatNumberText(state) + " is neither 0 nor 1";
  return {};
}

}  // namespace korvane
