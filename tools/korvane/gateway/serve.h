// `korvane serve --config FILE`: the modules of a plant on an MQTT broker.
// config.h reads the file, poller.h polls each line on its own
// thread, broker.h keeps the broker connection; this file ties them
// together and routes .../set messages to the line that has the output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "gateway/config.h"

namespace korvane::cli::serve {

// The entry of `serve` in the command table.
const Command& ServeCommand();

int RunServe(const Args& args, Io& io);

// What a message on a .../set topic asks for, checked against the
// configuration: the line's index and the output; or why it is refused. The
// payload is a number, {"value": V} or, for dout, ON/OFF or true/false, with
// white space around it allowed; `value` is what the module will be sent
// (an aout value rounded as DAOut rounds it), which is what the
// confirmation says. A set on an input's topic is refused. A pure function
// of its arguments: any topic and payload bytes. (The broker refuses
// retained and oversized messages before they come here.)
struct SetRequest {
  std::size_t line = 0;
  std::int32_t address = 0;
  bool analog = true;
  std::int32_t channel = 0;
  double value = 0;
};
std::optional<SetRequest> ParseSet(const Config& config, const std::string& topic, const std::string& payload,
                                   std::string* why);

}  // namespace korvane::cli::serve
