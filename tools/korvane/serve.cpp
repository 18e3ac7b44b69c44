/*
 * Runs an MQTT gateway for serial modules from one configuration file. RunServe builds a Broker
 * and a LinePoller for each line, links them with the on_set callback, adds Discovery and the
 * Modbus servers where configured, and waits for a stop. A set message goes from the Broker to
 * on_set, through ParseSet, which checks topic and payload against the Config, and into the queue
 * of the line's poller; a refusal at any point goes back to the Broker. The pollers stand in the
 * order of the configuration's lines, since ParseSet returns an index.
 */
#include "serve.h"

#include <mosquitto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "korvane/analog.h"
#include "options.h"
#include "report.h"
#include "serve_broker.h"
#include "serve_discovery.h"
#include "serve_modbus.h"
#include "serve_poller.h"

namespace korvane::cli::serve {
namespace {

constexpr Option ConfigOption{"config", "FILE", "the gateway's TOML configuration (docs/gateway.md)", ValueKind::Text};
constexpr Option CheckOption{"check", "", "read the configuration, say what it would poll, and exit"};
constexpr int ExitConfig = 78;
constexpr int ExitOsError = 71;

// Gives one part more than there are separators: a/b/ ends in an empty part, and so ParseSet does
// not take it for a/b. The parts point into text, which has to stay alive.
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
  // Writing the number back and comparing refuses 02 and -0, which from_chars reads without
  // complaint; otherwise several topics would set the same output. The end check refuses trailing
  // characters, as in 2x.
  if (ec != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) return std::nullopt;
  return value;
}

bool IsInput(std::string_view op) {
  const korvane::Operation* row = korvane::FindOperation(op);
  return row != nullptr && row->reads();
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view Blank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(Blank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(Blank) - first + 1);
}

// The value of a set payload: a number, {"value": V}, and for a digital
// output also ON/OFF and true/false; white space around any of them.
std::optional<double> SetValue(std::string_view payload, bool analog, std::string* why) {
  std::string_view text = Trim(payload);
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    // {"value": V}: one key, V a number, true/false or a quoted word.
    std::string_view inner = Trim(text.substr(1, text.size() - 2));
    constexpr std::string_view Key = "\"value\"";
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
    // Unwrapping leaves the bare word or number, so that {"value": "ON"} and a plain ON meet in
    // the same checks below. Two characters are needed, or a lone double quote would serve as both
    // ends.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  }
  if (!analog) {
    static constexpr std::pair<std::string_view, double> Words[] = {
        {"ON", 1}, {"on", 1}, {"true", 1}, {"OFF", 0}, {"off", 0}, {"false", 0}};
    for (const auto& [word, state] : Words) {
      if (text == word) return state;
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All of the text has to be one finite number. from_chars leaves end at the comma for 1, "x": 2,
  // which is how a second JSON key is refused, and it accepts inf and nan, which isfinite turns
  // away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    *why = analog ? "the payload is not a number" : "the payload is not a number, ON/OFF or true/false";
    return std::nullopt;
  }
  if (!analog && value != 0 && value != 1) {
    *why = "a digital output takes 0 or 1 (or ON/OFF, true/false)";
    return std::nullopt;
  }
  return value;
}

bool Listed(const std::vector<std::int32_t>& channels, std::int32_t channel) {
  return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

std::string Summary(const Config& config) {
  std::string text;
  for (const LineConfig& line : config.lines) {
    text += "line " + line.name + " on " + line.device + " at " + std::to_string(line.baud) + " baud\n";
    for (const ModuleConfig& module : line.modules) {
      text += "  module " + std::to_string(module.address) + ":";
      for (const Read& read : module.reads) {
        text += " " + std::string(ReadOpName(read.op)) + (read.channel >= 0 ? " " + std::to_string(read.channel) : "") +
                "/" + std::to_string(read.every_ms) + "ms";
      }
      text += module.aout_channels.empty() && module.dout_channels.empty() ? ", outputs off\n" : ", outputs on\n";
    }
    text += modbus::Summary(line);
  }
  return text;
}

// What --check says of Home Assistant's discovery: the entities, one a line.
std::string DiscoverySummary(const Config& config) {
  if (!config.homeassistant.section) return "";
  if (!config.homeassistant.discovery) {
    return "home assistant discovery off: what an earlier run announced under " + config.homeassistant.prefix +
           " is withdrawn\n";
  }
  const std::vector<DiscoveryEntity> entities = DiscoveryEntities(config);
  std::string text = "home assistant discovery under " + config.homeassistant.prefix + ": " +
                     std::to_string(entities.size()) + " entities\n";
  for (const DiscoveryEntity& entity : entities) {
    text += "  " + entity.component + " " + entity.name + ": " + entity.topic + "\n";
  }
  return text;
}

}  // namespace

const Command& ServeCommand() {
  static const Command command{
      "serve",
      "publish the modules' readings on an MQTT broker",
      "Runs as a gateway between the lines and modules that FILE names and an MQTT broker: polls each line on its "
      "own thread, publishes every reading as retained JSON under PREFIX/LINE/ADDRESS/OP[/CHANNEL], and sets the "
      "outputs that messages on .../aout/C/set and .../dout/C/set ask for, where the configuration allows it. Runs "
      "until SIGINT or SIGTERM. A line with modbus = \"HOST:PORT\" also has a Modbus TCP server there, answered from the "
      "same polls. A wrong configuration is reported with its file and line (exit status 78). "
      "docs/gateway.md describes the file and the topics.",
      {{&ConfigOption, true}, {&CheckOption}, {&HelpOption}},
      {"korvane serve --config /etc/korvane/serve.toml", "korvane serve --config plant.toml --check"},
      RunServe,
      false};
  return command;
}

// Checks from the outside in: shape of the topic, line, module, channel, then the payload, so the
// reason names the first thing wrong. why is written on a refusal only and must not be null.
std::optional<SetRequest> ParseSet(const Config& config, const std::string& topic, const std::string& payload,
                                   std::string* why) {
  const std::string head = config.broker.prefix + "/";
  // The prefix is taken off whole, so it may contain slashes itself. korvane/a/2/dout/3/set under
  // the prefix korvane gives a, 2, dout, 3 and set, so parts[1] is the address and parts[3] the
  // channel.
  const std::vector<std::string_view> parts =
      topic.rfind(head, 0) == 0 ? Split(std::string_view(topic).substr(head.size()), '/') : std::vector<std::string_view>{};
  if ((parts.size() == 4 || parts.size() == 5) && parts.back() == "set" && IsInput(parts[2])) {
    *why = std::string(parts[2]) + " is an input: only aout and dout take a set";
    return std::nullopt;
  }
  if (parts.size() != 5 || (parts[2] != "aout" && parts[2] != "dout") || parts[4] != "set") {
    *why = "not an output topic";
    return std::nullopt;
  }
  SetRequest request;
  request.analog = parts[2] == "aout";
  const LineConfig* line = nullptr;
  for (std::size_t i = 0; i < config.lines.size(); ++i) {
    if (config.lines[i].name == parts[0]) {
      line = &config.lines[i];
      // Kept as an index because on_set uses it to pick the poller.
      request.line = i;
    }
  }
  if (line == nullptr) {
    *why = "no line named '" + std::string(parts[0]) + "'";
    return std::nullopt;
  }
  const auto address = CanonicalInt(parts[1]);
  const ModuleConfig* module = nullptr;
  for (const ModuleConfig& m : line->modules) {
    if (address && m.address == *address) module = &m;
  }
  if (module == nullptr) {
    *why = "line " + line->name + " has no module '" + std::string(parts[1]) + "'";
    return std::nullopt;
  }
  request.address = module->address;
  const auto& allowed = request.analog ? module->aout_channels : module->dout_channels;
  const auto channel = CanonicalInt(parts[3]);
  if (allowed.empty()) {
    *why = "outputs of module " + std::to_string(module->address) + " are off in the configuration";
    return std::nullopt;
  }
  if (!channel || !Listed(allowed, *channel)) {
    *why = std::string(parts[2]) + " '" + std::string(parts[3]) + "' of module " + std::to_string(module->address) +
           " is not an output the configuration lists";
    return std::nullopt;
  }
  request.channel = *channel;

  const auto value = SetValue(payload, request.analog, why);
  if (!value) return std::nullopt;
  if (request.analog) {
    // What the module is sent, and so what the confirmation says.
    const double sent = korvane::DAOutValue(static_cast<float>(*value));
    // The value as given and the value as rounded both have to lie within the limits, since
    // rounding may carry a value over a limit in either direction.
    if (*value < module->aout_min || *value > module->aout_max || sent < module->aout_min || sent > module->aout_max) {
      *why = "the value is out of range " + FormatNumber(module->aout_min) + " to " + FormatNumber(module->aout_max);
      return std::nullopt;
    }
    request.value = sent;
  } else {
    request.value = *value;
  }
  return request;
}

int RunServe(const Args& args, Io& io) {
  const std::string path = args.Text("config");
  Config config;
  try {
    config = LoadConfig(path);
  } catch (const ConfigError& error) {
    io.err << "korvane serve: " << error.what() << '\n';
    return ExitConfig;
  }
  if (args.Flag("check")) {
    io.out << Summary(config) << DiscoverySummary(config);
    return ExitOk;
  }

  io.CatchStop();
  std::mutex log_mutex;
  const Broker::Log log = [&io, &log_mutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    io.err << "korvane serve: " << line << '\n';
    io.err.flush();
  };

  mosquitto_lib_init();
  std::vector<std::unique_ptr<LinePoller>> pollers;
  std::unique_ptr<Broker> broker;
  // Captures by reference what is still empty here: pollers and broker are filled in below. This
  // works because broker->Start() comes after both are filled.
  const auto on_set = [&](const std::string& topic, const std::string& payload) {
    std::string why;
    const auto request = ParseSet(config, topic, payload, &why);
    // The poller confirms what was set on the topic without /set; a command
    // it refuses later (waited too long, the gateway stopping) is reported
    // like one refused here.
    const auto refused = [&broker, topic, payload](const OutputResult& result) {
      // An output that was sent leaves refused empty and needs no report from here. The lambda
      // holds copies of topic and payload, since it can run after on_set has returned.
      if (!result.refused.empty()) {
        broker->PostRefusal(topic, payload, result.refused);
      }
    };
    // Three outcomes: no request, and why is ParseSet's; Submit says no, and why is set to a full
    // queue; or the poller has taken it and the callback above reports any later refusal. The
    // first two go on to Refuse.
    if (request &&
        !pollers[request->line]->Submit({request->address, request->analog, request->channel, request->value, refused})) {
      why = "too many outputs are waiting on line " + config.lines[request->line].name;
    } else if (request) {
      return;
    }
    broker->Refuse(topic, payload, why);
  };
  // Made before the pollers, whose constructors take it, but started after them.
  broker = std::make_unique<Broker>(config.broker, log, on_set);
  // One poller a line, in the order of config.lines, because request->line indexes both.
  for (const LineConfig& line : config.lines) pollers.push_back(std::make_unique<LinePoller>(line, *broker, log, io.opener));
  // Home Assistant: the discovery configs (the availability topics they
  // name are the pollers', published for every gateway).
  std::unique_ptr<Discovery> discovery;
  if (config.homeassistant.section) {
    discovery = std::make_unique<Discovery>(config);
    broker->Add(*discovery);
  }
  std::string why;
  const auto modbus_servers = modbus::StartServers(config, pollers, log, &why);
  // A text in why is the sign of failure. Neither the pollers nor the broker have been started at
  // this point.
  if (!why.empty()) {
    log(why);
    mosquitto_lib_cleanup();
    return ExitCannotOpen;
  }
  try {
    // The pollers are started before the broker, so a set that arrives at once finds its line's
    // poller started.
    for (auto& poller : pollers) poller->Start();
    broker->Start();
  } catch (const std::system_error& error) {
    // A thread limit below the configuration's lines: stop what started.
    log("cannot start a thread: " + std::string(error.what()));
    pollers.clear();
    broker.reset();
    mosquitto_lib_cleanup();
    return ExitOsError;
  }

  while (!io.StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  log("stopping");
  // Every poller is asked to stop before the first join, so the lines finish side by side: three
  // that need 100 ms each take about 100 ms together, not 300. Refusal callbacks waiting in the
  // pollers still use the broker, so it is stopped here but kept until they are joined.
  for (auto& server : modbus_servers) server->RequestStop();
  for (auto& poller : pollers) poller->RequestStop();
  broker->Stop();
  for (auto& poller : pollers) poller->Join();
  for (auto& server : modbus_servers) server->Join();
  mosquitto_lib_cleanup();
  return ExitOk;
}

}  // namespace korvane::cli::serve
