#include "korvane/analog.h"

#include <cmath>

#include "korvane/text.h"
#include "korvane/transaction.h"

namespace korvane {

namespace {

// The text after the first STX; empty when there is none.
std::string_view AfterStx(std::string_view reply) {
  std::size_t stx = reply.find(STX);
  return stx == std::string_view::npos ? std::string_view() : reply.substr(stx + 1);
}

// The i-th four-character field of `data` (shorter or empty where it runs out).
std::string_view Field4(std::string_view data, std::size_t i) {
  return i * 4 < data.size() ? data.substr(i * 4, 4) : std::string_view();
}

}  // namespace

std::string ADInFrame(std::int32_t address, std::int32_t channel) {
  return CommandFrame(address, 'A', {FormatNumberText(channel)});
}

std::string AD8InFrame(std::int32_t address) { return CommandFrame(address, 'L'); }

std::int32_t DAOutValue(float value) {
  if (std::isnan(value)) return 0;
  // Half to even, whatever rounding mode the host has set.
  const double v = value;
  double rounded = std::floor(v);
  const double fraction = v - rounded;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
  if (rounded >= 2147483647.0) return 2147483647;
  if (rounded <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(rounded);
}

std::string DAOutFrame(std::int32_t address, std::int32_t channel, float value) {
  return CommandFrame(address, 'D', {FormatNumberText(channel), FormatNumberText(DAOutValue(value), 4)});
}

float ParseADInReply(std::string_view reply) {
  return static_cast<float>(ParseIntOr(Field4(AfterStx(reply), 0), -1));
}

std::array<std::int32_t, 8> ParseAD8InReply(std::string_view reply) {
  std::string_view data = AfterStx(reply);
  std::array<std::int32_t, 8> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = ParseIntOr(Field4(data, i), -1);
  return values;
}

std::string ADInRefusal(std::int32_t channel) {
  if (channel >= 0) return {};
  return "analog input channel " + FormatNumberText(channel) + " is below 0";
}

std::string DAOutRefusal(std::int32_t channel) {
  if (channel >= 0 && channel <= MaxAnalogOutputChannel) return {};
  return "analog output channel " + FormatNumberText(channel) + " is outside 0-" +
         FormatNumberText(MaxAnalogOutputChannel);
}

Result<float> ADIn(Port& port, std::int32_t address, std::int32_t channel) {
  if (!ADInRefusal(channel).empty()) return {StatusInvalidArgument, -1.0f};
  return unchecked::ADIn(port, address, channel);
}

Result<> DAOut(Port& port, std::int32_t address, std::int32_t channel, float value) {
  if (!DAOutRefusal(channel).empty()) return {StatusInvalidArgument};
  return unchecked::DAOut(port, address, channel, value);
}

Result<float> unchecked::ADIn(Port& port, std::int32_t address, std::int32_t channel) {
  const Reply reply = RunCommand(port, {ADInFrame(address, channel), OkMarker, CommandKind::DataCommand});
  return {reply.status, reply.ok() ? ParseADInReply(reply.text) : -1.0f};
}

Result<std::array<std::int32_t, 8>> AD8In(Port& port, std::int32_t address) {
  const Reply reply = RunCommand(port, {AD8InFrame(address), OkMarker, CommandKind::DataCommand});
  if (!reply.ok()) return {reply.status, {}};
  return {reply.status, ParseAD8InReply(reply.text)};
}

Result<> unchecked::DAOut(Port& port, std::int32_t address, std::int32_t channel, float value) {
  return {RunCommand(port, {DAOutFrame(address, channel, value), OkMarker, CommandKind::AckCommand}).status};
}

}  // namespace korvane
