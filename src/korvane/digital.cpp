#include "korvane/digital.h"

#include "korvane/text.h"
#include "korvane/transaction.h"

namespace korvane {

namespace {

constexpr std::string_view EtxMarker("\x03", 1);

std::int32_t ReadBit(Port& port, std::int32_t& address, std::string frame, std::int32_t& state) {
  return RunCommand(port, frame, EtxMarker, CommandKind::DataCommand,
                    [&state](std::string_view reply) { state = ParseDigInReply(reply); }, address);
}

std::int32_t ReadWord(Port& port, std::int32_t& address, std::string frame, std::int32_t& bits) {
  return RunCommand(port, frame, EtxMarker, CommandKind::DataCommand,
                    [&bits](std::string_view reply) { bits = ParseDigWordReply(reply); }, address);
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

std::int32_t DigIn(Port& port, std::int32_t& address, std::int32_t channel, std::int32_t& state) {
  return ReadBit(port, address, DigInFrame(address, channel), state);
}

std::int32_t DigInExt(Port& port, std::int32_t& address, std::int32_t channel, std::int32_t& state) {
  return ReadBit(port, address, DigInExtFrame(address, channel), state);
}

std::int32_t Dig4In(Port& port, std::int32_t& address, std::int32_t& bits) {
  return ReadWord(port, address, Dig4InFrame(address), bits);
}

std::int32_t Dig16In(Port& port, std::int32_t& address, std::int32_t& bits) {
  return ReadWord(port, address, Dig16InFrame(address), bits);
}

std::int32_t DigOut(Port& port, std::int32_t& address, std::int32_t channel, std::int32_t state) {
  return RunCommand(port, DigOutFrame(address, channel, state), "OK", CommandKind::AckCommand, nullptr, address);
}

}  // namespace korvane
