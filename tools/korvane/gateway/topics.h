// SPDX-License-Identifier: MIT
// The gateway's topic scheme, all of it: the topics it publishes, the ones it
// listens to and what a message on a .../set topic asks for. Under the
// broker's PREFIX:
//
//   PREFIX/status                           "online" while connected, "offline" after a stop or as the last will
//   PREFIX/error                            why a set was refused, JSON (not retained)
//   PREFIX/discovery                        the Home Assistant configs announced, retained
//   PREFIX/bridge/info                      what the gateway runs, JSON, retained
//   PREFIX/bridge/request/NAME              a request to the gateway (with [bridge] requests = true)
//   PREFIX/bridge/response/NAME             its answer, JSON (not retained), unless the request names its own
//   PREFIX/LINE/ADDRESS/status              a module's availability: "online" or "offline"
//   PREFIX/LINE/ADDRESS/OP[/CHANNEL]        a reading, or the confirmation of a set, JSON, retained
//   PREFIX/LINE/ADDRESS/aout|dout/C/set     a set of an output
//
// and under Home Assistant's HA_PREFIX: HA_PREFIX/COMPONENT/NODE_ID/OBJECT_ID/config
// (an entity's config) and HA_PREFIX/status (Home Assistant's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config.h"

namespace korvane::cli::serve {

std::string GatewayStatusTopic(std::string_view prefix);
std::string ErrorTopic(std::string_view prefix);
std::string AnnouncedTopic(std::string_view prefix);
std::string BridgeInfoTopic(std::string_view prefix);
// PREFIX/bridge/request/+: every request, one topic level naming it.
std::string BridgeRequestFilter(std::string_view prefix);
// The request's NAME when `topic` is PREFIX/bridge/request/NAME; nullopt else.
std::optional<std::string_view> BridgeRequestName(std::string_view prefix, std::string_view topic);
// PREFIX/bridge/response/, what every default answer's topic starts with.
std::string BridgeResponsePrefix(std::string_view prefix);
std::string BridgeResponseTopic(std::string_view prefix, std::string_view name);
// PREFIX/LINE/ADDRESS: what every topic of one module starts with.
std::string ModuleTopic(std::string_view prefix, std::string_view line, std::int32_t address);
std::string AvailabilityTopic(std::string_view prefix, std::string_view line, std::int32_t address);
// `op` is the topic's operation ("ain", "din", "dinx", "din4", "din16",
// "aout", "dout"); `channel` -1 for the words, which have none.
std::string ReadingTopic(std::string_view prefix, std::string_view line, std::int32_t address, std::string_view op,
                         std::int32_t channel);
// The set topic of an output's reading topic.
std::string SetTopic(std::string_view reading_topic);
// What the gateway subscribes to for the sets: every .../set under the prefix
// (one on an input is refused, not ignored).
std::vector<std::string> SetFilters(std::string_view prefix);
std::string HomeAssistantConfigTopic(std::string_view ha_prefix, std::string_view component, std::string_view node_id,
                                     std::string_view object_id);
std::string HomeAssistantStatusTopic(std::string_view ha_prefix);

// What became of an output set.
struct OutputResult {
  // Not empty: the set was not sent to the module, and why; `status` is
  // then StatusNoReply or StatusPortNotOpen when the module's silence or its
  // line's loss is why, else StatusOk (the queue: a wait too long, a stop).
  // Empty: it was sent, and `status` is the core's status of the exchange.
  std::string refused;
  std::int32_t status = 0;
  double value = 0;  // the value sent: as given for aout, 0 or 1 for dout
};

// Who asked for an output's value: a .../set message, a Modbus client, the
// web page, or the gateway itself (gateway/safe_outputs.h), whose
// confirmations say why ("cause": CauseOf in gateway/safe_outputs.h).
enum class SetOrigin { Message, Modbus, Safe, Initial, Restore, Web };

// An output to set, checked against the configuration already: what a
// .../set message asks for (ParseSet) and what a line's queue of outputs
// holds (LinePoller::Submit), whoever asked (a set message, a Modbus write).
struct SetRequest {
  std::size_t line = 0;  // in Config::lines
  std::int32_t address = 0;
  bool analog = true;  // aout (DAOut) or dout (DigOut)
  std::int32_t channel = 0;
  double value = 0;
  // Called once, on the line's thread, with the result (or the refusal) of
  // a request the line's poller took; may be empty. It must not block for
  // long: the line waits for it.
  std::function<void(const OutputResult&)> done;
  SetOrigin origin = SetOrigin::Message;
};

// What a message on a .../set topic asks for, checked against the
// configuration: the line's index and the output; or why it is refused. The
// payload is a number, {"value": V} or, for dout, ON/OFF or true/false, with
// white space around it allowed; `value` is what the module will be sent
// (an aout value rounded as DAOut rounds it), which is what the
// confirmation says. A described output (gateway/channels.h) takes its
// value in its units, within its min..max, and `value` is its counts (for
// dout, inverted when the channel is). A set on an input's topic is refused. A pure function
// of its arguments: any topic and payload bytes. (The broker refuses
// retained and oversized messages before they come here.) `done` is empty.
std::optional<SetRequest> ParseSet(const Config& config, const std::string& topic, const std::string& payload,
                                   std::string* why);

}  // namespace korvane::cli::serve
