#include "serve.h"

#include <mosquitto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "options.h"
#include "report.h"
#include "serve_broker.h"
#include "serve_modbus.h"
#include "serve_poller.h"

namespace korvane::cli::serve {
namespace {

constexpr Option ConfigOption{"config", "FILE", "the gateway's TOML configuration (docs/gateway.md)", ValueKind::Text};
constexpr Option CheckOption{"check", "", "read the configuration, say what it would poll, and exit"};
constexpr int ExitConfig = 78;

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
  if (ec != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) return std::nullopt;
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

std::optional<SetRequest> ParseSet(const Config& config, const std::string& topic, const std::string& payload,
                                   std::string* why) {
  const std::string head = config.broker.prefix + "/";
  const std::vector<std::string_view> parts =
      topic.rfind(head, 0) == 0 ? Split(std::string_view(topic).substr(head.size()), '/') : std::vector<std::string_view>{};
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

  // The payload: a plain number, nothing around it.
  double value = 0;
  const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), value);
  if (payload.empty() || ec != std::errc() || end != payload.data() + payload.size() || !std::isfinite(value)) {
    *why = "the payload is not a number";
    return std::nullopt;
  }
  if (request.analog && (value < module->aout_min || value > module->aout_max)) {
    *why = "the value is out of range " + FormatNumber(module->aout_min) + " to " + FormatNumber(module->aout_max);
    return std::nullopt;
  }
  if (!request.analog && value != 0 && value != 1) {
    *why = "a digital output takes 0 or 1";
    return std::nullopt;
  }
  request.value = value;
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
    io.out << Summary(config);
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
  const auto on_set = [&](const std::string& topic, const std::string& payload) {
    std::string why;
    const auto request = ParseSet(config, topic, payload, &why);
    if (request && !pollers[request->line]->Submit({request->address, request->analog, request->channel, request->value, {}})) {
      why = "too many outputs are waiting on line " + config.lines[request->line].name;
    } else if (request) {
      return;
    }
    broker->Error(JsonObject().Add("topic", topic).Add("payload", payload).Add("error", why).str());
  };
  broker = std::make_unique<Broker>(config.broker, log, on_set);
  for (const LineConfig& line : config.lines) pollers.push_back(std::make_unique<LinePoller>(line, *broker, log, io.opener));
  std::string why;
  const auto modbus_servers = modbus::StartServers(config, pollers, log, &why);
  if (!why.empty()) {
    log(why);
    mosquitto_lib_cleanup();
    return ExitCannotOpen;
  }
  for (auto& poller : pollers) poller->Start();
  broker->Start();

  while (!io.StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  log("stopping");
  for (auto& server : modbus_servers) server->RequestStop();
  for (auto& poller : pollers) poller->RequestStop();
  broker->Stop();
  for (auto& poller : pollers) poller->Join();
  for (auto& server : modbus_servers) server->Join();
  mosquitto_lib_cleanup();
  return ExitOk;
}

}  // namespace korvane::cli::serve
