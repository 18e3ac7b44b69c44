// SPDX-License-Identifier: MIT
#include "gateway/topics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/report.h"
#include "korvane/analog.h"
#include "korvane/operations.h"

namespace korvane::cli::serve {
namespace {

// Every separator ends a part, so empty levels are kept: "a//b" gives "a", "" and "b", and an
// empty text gives one empty part. ParseSet relies on this when it counts levels. The parts are
// views into the caller's text and are good only as long as it is.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A decimal number written the one way std::to_string writes it.
std::optional<std::int32_t> CanonicalInt(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars alone would take "007" as 7 and "-0" as 0; writing the value back and comparing
  // refuses both, so that one module or channel has a single spelling in a topic. Text left over
  // after the digits, an empty level and a number beyond 32 bits are refused too.
  if (ec != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) return std::nullopt;
  return value;
}

// An operation the core's table does not know is no input either, so ParseSet answers it with its
// general reason rather than echoing it.
bool IsInput(std::string_view op) {
  const korvane::Operation* row = korvane::FindOperation(op);
  return row != nullptr && row->reads();
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view Blank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(Blank);
  // Text that is all blanks, or empty, has no first character to cut from and gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(Blank) - first + 1);
}

// The value of a set payload: a number, {"value": V}, and for a digital
// output also ON/OFF and true/false; white space around any of them.
std::optional<double> SetValue(std::string_view payload, bool analog, std::string* why) {
  std::string_view text = Trim(payload);
  bool json = false, quoted = false;
  // Both braces are needed to take the JSON path; a payload with just one of them, such as "{5",
  // falls through to the number check and is refused there.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    // {"value": V}: one key, V a JSON value: a number, a string holding a
    // number, and for dout true/false or the strings "ON"/"OFF". What is not
    // JSON ({"value": ON}) and a string that stands for a boolean
    // ({"value": "true"}) are refused.
    std::string_view inner = Trim(text.substr(1, text.size() - 2));
    constexpr std::string_view Key = "\"value\"";
    // The object is read by hand, the key first, then the colon, then the rest as V. A second key
    // is not looked for: {"value": 1, "x": 2} leaves the text 1, "x": 2, which the number check
    // refuses because it does not end after the 1.
    if (inner.substr(0, Key.size()) != Key) {
      *why = "a JSON payload is {\"value\": V}";
      return std::nullopt;
    }
    inner = Trim(inner.substr(Key.size()));
    if (inner.empty() || inner.front() != ':') {
      *why = "a JSON payload is {\"value\": V}";
      return std::nullopt;
    }
    text = Trim(inner.substr(1));
    json = true;
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    // What is inside the quotes is not trimmed, so {"value": " 1"} is refused: from_chars skips no
    // white space.
    quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
    if (quoted) text = text.substr(1, text.size() - 2);
  }
  if (!analog) {
    // Bare: every word. In JSON: true/false as booleans, ON/OFF as strings.
    static constexpr struct {
      std::string_view word;
      double state;
      bool bare, json_boolean, json_string;
    } Words[] = {{"ON", 1, true, false, true},  {"on", 1, true, false, false},  {"true", 1, true, true, false},
                 {"OFF", 0, true, false, true}, {"off", 0, true, false, false}, {"false", 0, true, true, false}};
    for (const auto& w : Words) {
      // The way V was written picks the column: bare, JSON string or JSON literal. {"value": "ON"}
      // is quoted and matches json_string, giving 1; {"value": ON} looks at json_boolean, which is
      // false for ON, and goes on to the number check, where it fails.
      if (text == w.word && (!json ? w.bare : quoted ? w.json_string : w.json_boolean)) return w.state;
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", hence the isfinite test; comparing `end` refuses
  // trailing text such as "1.5V". It does not depend on the locale, so the decimal sign is a point
  // everywhere.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    *why = analog ? "the payload is not a number" : "the payload is not a number, ON/OFF or true/false";
    return std::nullopt;
  }
  // The comparison is by value, not by spelling: "1.0" passes as 1, while "0.5" and "2" are
  // refused.
  if (!analog && value != 0 && value != 1) {
    *why = "a digital output takes 0 or 1 (or ON/OFF, true/false)";
    return std::nullopt;
  }
  return value;
}

// A topic level in a reason, quoted and cut as a refused payload is: the
// level comes from whoever published, and may be as long as the topic.
constexpr std::size_t EchoLevel = Limits::NameBytes;
// The full size follows a cut level, so that the reader of the reason can tell a long level from
// one that really ends there.
std::string QuotedLevel(std::string_view level) {
  if (level.size() <= EchoLevel) return "'" + std::string(level) + "'";
  return "'" + std::string(level.substr(0, EchoLevel)) + "...' (" + std::to_string(level.size()) + " bytes)";
}

bool Listed(const std::vector<std::int32_t>& channels, std::int32_t channel) {
  return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

}  // namespace

std::string GatewayStatusTopic(std::string_view prefix) { return std::string(prefix) + "/status"; }

std::string ErrorTopic(std::string_view prefix) { return std::string(prefix) + "/error"; }

std::string AnnouncedTopic(std::string_view prefix) { return std::string(prefix) + "/discovery"; }

std::string ModuleTopic(std::string_view prefix, std::string_view line, std::int32_t address) {
  return std::string(prefix) + "/" + std::string(line) + "/" + std::to_string(address);
}

std::string AvailabilityTopic(std::string_view prefix, std::string_view line, std::int32_t address) {
  return ModuleTopic(prefix, line, address) + "/status";
}

std::string ReadingTopic(std::string_view prefix, std::string_view line, std::int32_t address, std::string_view op,
                         std::int32_t channel) {
  std::string topic = ModuleTopic(prefix, line, address) + "/" + std::string(op);
  // Channel 3 of ain gives PREFIX/LINE/5/ain/3, and din16 with channel -1 gives
  // PREFIX/LINE/5/din16.
  if (channel >= 0) topic += "/" + std::to_string(channel);
  return topic;
}

std::string SetTopic(std::string_view reading_topic) { return std::string(reading_topic) + "/set"; }

std::string BridgeInfoTopic(std::string_view prefix) { return std::string(prefix) + "/bridge/info"; }

std::string BridgeRequestFilter(std::string_view prefix) { return std::string(prefix) + "/bridge/request/+"; }

// The name returned is a view into `topic`, not into the local `head`, so it lives as long as the
// caller's topic. A topic that ends right after "request/" gives an empty name, not nullopt.
std::optional<std::string_view> BridgeRequestName(std::string_view prefix, std::string_view topic) {
  const std::string head = std::string(prefix) + "/bridge/request/";
  if (!topic.starts_with(head)) return std::nullopt;
  const std::string_view name = topic.substr(head.size());
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

std::string BridgeResponsePrefix(std::string_view prefix) { return std::string(prefix) + "/bridge/response/"; }

std::string BridgeResponseTopic(std::string_view prefix, std::string_view name) {
  return BridgeResponsePrefix(prefix) + std::string(name);
}

std::vector<std::string> SetFilters(std::string_view prefix) {
  // A "+" stands for exactly one level, so two filters are needed: the first matches
  // LINE/ADDRESS/OP/set, the form of the words, the second LINE/ADDRESS/OP/CHANNEL/set. No topic
  // matches both, as their level counts differ.
  return {std::string(prefix) + "/+/+/+/set", std::string(prefix) + "/+/+/+/+/set"};
}

std::string HomeAssistantConfigTopic(std::string_view ha_prefix, std::string_view component, std::string_view node_id,
                                     std::string_view object_id) {
  return std::string(ha_prefix) + "/" + std::string(component) + "/" + std::string(node_id) + "/" +
         std::string(object_id) + "/config";
}

std::string HomeAssistantStatusTopic(std::string_view ha_prefix) { return std::string(ha_prefix) + "/status"; }

std::optional<SetRequest> ParseSet(const Config& config, const std::string& topic, const std::string& payload,
                                   std::string* why) {
  const std::string head = config.broker.prefix + "/";
  // A topic outside the prefix gives no parts at all and so ends at "not an output topic" below.
  // The parts are views into `topic`.
  const std::vector<std::string_view> parts = topic.rfind(head, 0) == 0
                                                  ? Split(std::string_view(topic).substr(head.size()), '/')
                                                  : std::vector<std::string_view>{};
  // Tested before the general shape check, which would also refuse these topics but with a reason
  // that says less. Four parts are a word's set, five a channel's.
  if ((parts.size() == 4 || parts.size() == 5) && parts.back() == "set" && IsInput(parts[2])) {
    *why = std::string(parts[2]) + " is an input: only aout and dout take a set";  // a known op: short
    return std::nullopt;
  }
  if (parts.size() != 5 || (parts[2] != AoutKey() && parts[2] != DoutKey()) || parts[4] != "set") {
    *why = "not an output topic";
    return std::nullopt;
  }
  SetRequest request;
  request.analog = parts[2] == AoutKey();
  const LineConfig* line = nullptr;
  for (std::size_t i = 0; i < config.lines.size(); ++i) {
    if (config.lines[i].name == parts[0]) {
      line = &config.lines[i];
      // The place in config.lines goes into the request, since whoever takes it finds the line by
      // index, not by name.
      request.line = i;
    }
  }
  if (line == nullptr) {
    *why = "no line named " + QuotedLevel(parts[0]);
    return std::nullopt;
  }
  const auto address = CanonicalInt(parts[1]);
  const ModuleConfig* module = nullptr;
  for (const ModuleConfig& m : line->modules) {
    // An address that is not a canonical number matches no module, so "05" gets the same answer as
    // an address that is not configured.
    if (address && m.address == *address) module = &m;
  }
  if (module == nullptr) {
    *why = "line " + line->name + " has no module " + QuotedLevel(parts[1]);
    return std::nullopt;
  }
  request.address = module->address;
  const auto& allowed = request.analog ? module->aout_channels : module->dout_channels;
  const auto channel = CanonicalInt(parts[3]);
  // An empty list means that this kind of output is off for the module; it is tested before the
  // channel so that the reason names the configuration and not the channel number.
  if (allowed.empty()) {
    *why = "outputs of module " + std::to_string(module->address) + " are off in the configuration";
    return std::nullopt;
  }
  if (!channel || !Listed(allowed, *channel)) {
    *why = std::string(parts[2]) + " " + QuotedLevel(parts[3]) + " of module " + std::to_string(module->address) +
           " is not an output the configuration lists";
    return std::nullopt;
  }
  request.channel = *channel;

  const auto value = SetValue(payload, request.analog, why);
  if (!value) return std::nullopt;
  // A described channel leaves here: CountsFor turns the value into counts or gives the reason for
  // a refusal, and the plain limits below are not applied to it.
  if (const ChannelDescription* described = FindChannel(*module, parts[2], request.channel)) {
    const auto counts = CountsFor(*module, *described, *value, why);
    if (!counts) return std::nullopt;
    request.value = *counts;
    return request;
  }
  if (request.analog) {
    // What the module is sent, and so what the confirmation says.
    const double sent = korvane::DAOutValue(static_cast<float>(*value));
    // Both the given and the rounded value must be in range: a value just above the maximum could
    // round down to it, and one just inside a limit could round past it.
    if (*value < module->aout_min || *value > module->aout_max || sent < module->aout_min || sent > module->aout_max) {
      *why = "the value is out of range " + FormatNumber(module->aout_min) + " to " + FormatNumber(module->aout_max);
      return std::nullopt;
    }
    request.value = sent;
  } else {
    // SetValue has let through nothing but 0 and 1 for a dout.
    request.value = *value;
  }
  return request;
}

}  // namespace korvane::cli::serve
