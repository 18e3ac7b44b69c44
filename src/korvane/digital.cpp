#include "korvane/digital.h"

#include <utility>

#include "korvane/text.h"
#include "korvane/transaction.h"

namespace korvane {

namespace {

Result<std::int32_t> ReadInput(Port& port, std::string frame, std::int32_t (*parse)(std::string_view)) {
  const Reply reply = RunCommand(port, {std::move(frame), EtxMarker, CommandKind::DataCommand});
  return {reply.status, reply.ok() ? parse(reply.text) : 0};
}

std::string BelowZero(std::string_view what, std::int32_t channel) {
  if (channel >= 0) return {};
  return std::string(what) + " channel " + FormatNumberText(channel) + " is below 0";
}

}  // namespace

std::string DigInFrame(std::int32_t address, std::int32_t channel) {
  return CommandFrame(address, 'E', {FormatNumberText(channel)});
}

std::string DigInExtFrame(std::int32_t address, std::int32_t channel) {
  return CommandFrame(address, 'U', {FormatNumberText(channel)});
}

std::string Dig4InFrame(std::int32_t address) { return CommandFrame(address, 'F'); }
std::string Dig16InFrame(std::int32_t address) { return CommandFrame(address, 'V'); }

std::string DigOutFrame(std::int32_t address, std::int32_t channel, std::int32_t state) {
  const bool low = channel <= 15;
  return CommandFrame(address, low ? 'S' : 'C',
                      {FormatNumberText(low ? channel : channel - 16, 2), FormatNumberText(state)});
}

std::int32_t ParseDigInReply(std::string_view reply) {
  std::size_t stx = reply.find(STX);
  if (stx == std::string_view::npos) return 0;
  return ParseIntOr(reply.substr(stx + 1, 1), 0);
}

std::int32_t ParseDigWordReply(std::string_view reply) {
  std::size_t stx = reply.find(STX);
  if (stx == std::string_view::npos) return 0;
  std::string_view rest = reply.substr(stx + 1);
  std::size_t etx = rest.find(ETX);
  return ParseIntOr(etx == std::string_view::npos ? std::string_view() : rest.substr(0, etx), 0);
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

Result<std::int32_t> DigIn(Port& port, std::int32_t address, std::int32_t channel) {
  if (!DigInRefusal(channel).empty()) return {StatusInvalidArgument, 0};
  return unchecked::DigIn(port, address, channel);
}

Result<std::int32_t> DigInExt(Port& port, std::int32_t address, std::int32_t channel) {
  if (!DigInExtRefusal(channel).empty()) return {StatusInvalidArgument, 0};
  return unchecked::DigInExt(port, address, channel);
}

Result<> DigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state) {
  if (!DigOutRefusal(channel, state).empty()) return {StatusInvalidArgument};
  return unchecked::DigOut(port, address, channel, state);
}

Result<std::int32_t> unchecked::DigIn(Port& port, std::int32_t address, std::int32_t channel) {
  return ReadInput(port, DigInFrame(address, channel), ParseDigInReply);
}

Result<std::int32_t> unchecked::DigInExt(Port& port, std::int32_t address, std::int32_t channel) {
  return ReadInput(port, DigInExtFrame(address, channel), ParseDigInReply);
}

Result<std::int32_t> Dig4In(Port& port, std::int32_t address) {
  return ReadInput(port, Dig4InFrame(address), ParseDigWordReply);
}

Result<std::int32_t> Dig16In(Port& port, std::int32_t address) {
  return ReadInput(port, Dig16InFrame(address), ParseDigWordReply);
}

Result<> unchecked::DigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state) {
  return {RunCommand(port, {DigOutFrame(address, channel, state), OkMarker, CommandKind::AckCommand}).status};
}

}  // namespace korvane
