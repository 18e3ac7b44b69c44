// SPDX-License-Identifier: MIT
#include "gateway/discovery.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "common/report.h"
#include "common/version.h"

namespace korvane::cli::serve {
namespace {

using Json = nlohmann::ordered_json;

// The reading's value while its status is ok; "None" (Home Assistant's word
// for an unknown state) while the module does not answer or answers wrong.
constexpr char ValueTemplate[] = "{{ value_json.value if value_json.status == 'ok' else None }}";

std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// A whole number without a fraction (0, not 0.0).
Json Number(double value) {
  if (value == static_cast<double>(static_cast<std::int64_t>(value))) return static_cast<std::int64_t>(value);
  return value;
}

// What every entity of one module shares.
// NOLINTNEXTLINE(bugprone-exception-escape): its implicit moves are Json's and std::string's, which do not throw.
struct ModuleContext {
  std::string node_id;  // gateway and line
  std::string line;
  std::int32_t address_number = 0;
  Json device;
  Json availability;
  std::string label;  // "bench module 1"
  std::string address;
};

class Builder {
 public:
  explicit Builder(const Config& config) : config_(config) {
    gateway_id_ = DiscoveryId(config.broker.prefix);
    origin_ = Json{{"name", "korvane serve"}, {"sw_version", std::string(Version())}};
  }

  std::vector<DiscoveryEntity> Build() {
    if (config_.homeassistant.discovery) {
      Gateway();
      for (const LineConfig& line : config_.lines) {
        for (const ModuleConfig& module : line.modules) Module(line, module);
      }
    }
    return std::move(entities_);
  }

 private:
  // The gateway itself: the device the modules' devices are reached through,
  // with its connection to the broker as a binary_sensor.
  void Gateway() {
    const std::string status = GatewayStatusTopic(config_.broker.prefix);
    const std::string name =
        config_.broker.prefix == "korvane" ? "korvane gateway" : "korvane gateway " + config_.broker.prefix;
    Json device{{"identifiers", Json::array({gateway_id_ + "_gateway"})},
                {"name", name},
                {"model", "korvane serve"},
                {"sw_version", std::string(Version())}};
    Json payload{{"name", "broker connection"},
                 {"unique_id", gateway_id_ + "_gateway_status"},
                 {"state_topic", status},
                 {"payload_on", "online"},
                 {"payload_off", "offline"},
                 {"device_class", "connectivity"},
                 {"entity_category", "diagnostic"},
                 {"device", device},
                 {"origin", origin_}};
    Add("binary_sensor", gateway_id_, "gateway", name + " broker connection", payload);
  }

  void Module(const LineConfig& line, const ModuleConfig& module) {
    ModuleContext m;
    m.node_id = gateway_id_ + "_" + DiscoveryId(line.name);
    m.address = std::to_string(module.address);
    m.line = line.name;
    m.address_number = module.address;
    m.label = line.name + " module " + m.address;
    m.device = Json{{"identifiers", Json::array({m.node_id + "_" + m.address})},
                    {"name", m.label},
                    {"model", "analog/digital I/O module"},
                    {"via_device", gateway_id_ + "_gateway"}};
    m.availability = Json::array({Json{{"topic", GatewayStatusTopic(config_.broker.prefix)},
                                       {"payload_available", "online"},
                                       {"payload_not_available", "offline"}},
                                  Json{{"topic", AvailabilityTopic(config_.broker.prefix, m.line, module.address)},
                                       {"payload_available", "online"},
                                       {"payload_not_available", "offline"}}});
    for (const Read& read : module.reads) {
      // An input state is a binary sensor, a value or a word a sensor; the
      // module-wide analog read publishes as the analog inputs 0-7.
      const korvane::Operation& row = read.row();
      const std::string kind = row.bits ? "binary_sensor" : "sensor";
      if (read.op == korvane::Op::AD8In) {
        const std::string ain(korvane::OperationOf(korvane::Op::ADIn).key);
        for (std::int32_t c = 0; c < static_cast<std::int32_t>(row.readings); ++c) Input(m, kind, ain, c);
      } else {
        Input(m, kind, std::string(row.key), row.takes_channel ? read.channel : -1);
      }
    }
    for (const std::int32_t channel : module.dout_channels) {
      Json payload = Common(m, "dout", channel);
      payload["command_topic"] = SetTopic(Topic(m, "dout", channel));
      payload["payload_on"] = "1";
      payload["payload_off"] = "0";
      payload["state_topic"] = Topic(m, "dout", channel);
      payload["state_on"] = "1";
      payload["state_off"] = "0";
      payload["value_template"] = ValueTemplate;
      Finish(m, "switch", "dout", channel, std::move(payload));
    }
    for (const std::int32_t channel : module.aout_channels) {
      Json payload = Common(m, "aout", channel);
      payload["command_topic"] = SetTopic(Topic(m, "aout", channel));
      payload["state_topic"] = Topic(m, "aout", channel);
      payload["value_template"] = ValueTemplate;
      payload["min"] = Number(module.aout_min);
      payload["max"] = Number(module.aout_max);
      payload["step"] = 1;
      payload["mode"] = "box";
      Finish(m, "number", "aout", channel, std::move(payload));
    }
  }

  void Input(const ModuleContext& m, const std::string& component, const std::string& op, std::int32_t channel) {
    Json payload = Common(m, op, channel);
    payload["state_topic"] = Topic(m, op, channel);
    payload["value_template"] = ValueTemplate;
    if (component == "binary_sensor") {
      payload["payload_on"] = "1";
      payload["payload_off"] = "0";
    } else if (op == korvane::OperationOf(korvane::Op::ADIn).key) {
      payload["state_class"] = "measurement";
    }
    Finish(m, component, op, channel, std::move(payload));
  }

  static std::string ObjectId(const ModuleContext& m, const std::string& op, std::int32_t channel) {
    return m.address + "_" + op + (channel >= 0 ? "_" + std::to_string(channel) : "");
  }
  std::string Topic(const ModuleContext& m, const std::string& op, std::int32_t channel) const {
    return ReadingTopic(config_.broker.prefix, m.line, m.address_number, op, channel);
  }
  static std::string EntityName(const std::string& op, std::int32_t channel) {
    return op + (channel >= 0 ? " " + std::to_string(channel) : "");
  }

  Json Common(const ModuleContext& m, const std::string& op, std::int32_t channel) const {
    return Json{{"name", EntityName(op, channel)}, {"unique_id", m.node_id + "_" + ObjectId(m, op, channel)}};
  }

  void Finish(const ModuleContext& m, const std::string& component, const std::string& op, std::int32_t channel,
              Json payload) {
    payload["availability"] = m.availability;
    payload["availability_mode"] = "all";
    payload["device"] = m.device;
    payload["origin"] = origin_;
    Add(component, m.node_id, ObjectId(m, op, channel), m.label + " " + EntityName(op, channel), payload);
  }

  void Add(const std::string& component, const std::string& node_id, const std::string& object_id,
           const std::string& name, const Json& payload) {
    entities_.push_back({component, name,
                         HomeAssistantConfigTopic(config_.homeassistant.prefix, component, node_id, object_id),
                         payload.dump()});
  }

  const Config& config_;
  std::string gateway_id_;
  Json origin_;
  std::vector<DiscoveryEntity> entities_;
};

}  // namespace

std::string DiscoveryId(std::string_view text) {
  std::string id;
  bool replaced = false;
  for (const char c : text) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    id += allowed ? c : '_';
    replaced = replaced || !allowed;
  }
  if (!replaced) return id;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return id + "_" + Hex8(hash);
}

std::vector<DiscoveryEntity> DiscoveryEntities(const Config& config) { return Builder(config).Build(); }

std::string AnnouncedPayload(const std::vector<std::string>& topics) { return Json{{"configs", topics}}.dump(); }

std::optional<std::vector<std::string>> ParseAnnounced(std::string_view payload) {
  const Json json = Json::parse(payload, nullptr, false);
  if (!json.is_object() || !json.contains("configs") || !json["configs"].is_array()) return std::nullopt;
  std::vector<std::string> topics;
  for (const Json& topic : json["configs"]) {
    if (!topic.is_string()) return std::nullopt;
    topics.push_back(topic.get<std::string>());
  }
  return topics;
}

std::vector<Announcement> Announce(const std::vector<std::string>& before, const std::vector<DiscoveryEntity>& entities,
                                   const std::string& announced_topic) {
  std::set<std::string> now;
  std::vector<std::string> topics;
  for (const DiscoveryEntity& entity : entities) {
    now.insert(entity.topic);
    topics.push_back(entity.topic);
  }
  std::vector<Announcement> out;
  std::set<std::string> withdrawn;
  for (const std::string& topic : before) {
    if (!now.count(topic) && withdrawn.insert(topic).second) out.push_back({topic, ""});
  }
  for (const DiscoveryEntity& entity : entities) out.push_back({entity.topic, entity.payload});
  out.push_back({announced_topic, topics.empty() ? "" : AnnouncedPayload(topics)});
  return out;
}

Discovery::Discovery(const Config& config, std::chrono::milliseconds read_back)
    : entities_(DiscoveryEntities(config)),
      announced_topic_(AnnouncedTopic(config.broker.prefix)),
      ha_status_topic_(HomeAssistantStatusTopic(config.homeassistant.prefix)),
      read_back_(read_back) {}

std::vector<std::string> Discovery::Filters() const { return {announced_topic_, ha_status_topic_}; }

void Discovery::Connected(MqttClient& client) {
  if (loaded_) {
    Publish(client);
    return;
  }
  // The first connection: what the last run announced comes back as the
  // retained message of announced_topic_, right after the subscription; a
  // broker that has none sends nothing, so the wait is bounded.
  waiting_ = true;
  wait_until_ = std::chrono::steady_clock::now() + read_back_;
}

bool Discovery::Message(MqttClient& client, const std::string& topic, const std::string& payload) {
  if (topic == announced_topic_) {
    if (!loaded_) {
      remembered_ = ParseAnnounced(payload).value_or(std::vector<std::string>{});
      loaded_ = true;
      waiting_ = false;
      Publish(client);
    }
    return true;
  }
  if (topic == ha_status_topic_) {
    // Home Assistant (re)started: it has forgotten the configs it had not kept.
    if (payload == "online" && loaded_) Publish(client);
    return true;
  }
  return false;
}

void Discovery::Tick(MqttClient& client) {
  if (waiting_ && std::chrono::steady_clock::now() >= wait_until_) {
    waiting_ = false;
    loaded_ = true;
    Publish(client);
  }
}

void Discovery::Publish(MqttClient& client) {
  for (const Announcement& message : Announce(remembered_, entities_, announced_topic_)) {
    client.Send(message.topic, message.payload, true);
  }
  remembered_.clear();
  for (const DiscoveryEntity& entity : entities_) remembered_.push_back(entity.topic);
}

}  // namespace korvane::cli::serve
