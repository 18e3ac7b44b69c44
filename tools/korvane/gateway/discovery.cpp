// SPDX-License-Identifier: MIT
#include "gateway/discovery.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/report.h"
#include "common/version.h"

namespace korvane::cli::serve {
namespace {

using Json = nlohmann::ordered_json;

// The reading's value while its status is ok; "None" (Home Assistant's word
// for an unknown state) while the module does not answer or answers wrong.
// The smallest step Home Assistant's number entity accepts.
constexpr double MinimumStep = 0.001;
// The reading's value while its status is ok; "None" (Home Assistant's word
// for an unknown state) while the module does not answer or answers wrong.
constexpr char ValueTemplate[] = "{{ value_json.value if value_json.status == 'ok' else None }}";

// A whole number without a fraction (0, not 0.0).
Json Number(double value) {
  // The round trip through an integer changes a value only if it has a fraction: 9999.0 comes back
  // equal and is written as 9999, while 2.5 becomes 2 and so stays 2.5. The value has to lie
  // within the 64-bit range, because the cast is undefined beyond it.
  if (value == static_cast<double>(static_cast<std::int64_t>(value))) return static_cast<std::int64_t>(value);
  return value;
}

std::string UniqueId(std::string_view node_id, std::string_view object_id) {
  return std::string(node_id) + "_" + std::string(object_id);
}

// The component of an entity of the operation `key` ("ain", "dout"); empty
// for an operation that has no entity of its own (ain8's are ain's).
std::string_view ComponentOf(std::string_view key) {
  if (key == DoutKey()) return "switch";
  if (key == AoutKey()) return "number";
  const korvane::Operation* row = korvane::FindOperation(key);
  if (row == nullptr || !row->reads() || row->op == korvane::Op::AD8In) return {};
  return row->bits ? "binary_sensor" : "sensor";
}

bool TakesChannel(std::string_view key) {
  if (key == DoutKey() || key == AoutKey()) return true;
  const korvane::Operation* row = korvane::FindOperation(key);
  return row != nullptr && row->takes_channel;
}

// A number written the one way std::to_string writes it, within 0..max.
bool CanonicalNumber(std::string_view text, int max) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

// What DiscoveryId makes: letters, digits, and '-' with two hex digits.
bool IsDiscoveryId(std::string_view id) {
  if (id.empty()) return false;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '-') {
      if (i + 2 >= id.size() || !hex(id[i + 1]) || !hex(id[i + 2])) return false;
      i += 2;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// The ids as they were made before their parts were escaped: '_' for every
// character outside [a-zA-Z0-9_-], then a hash of the name when one was.
// Read back only, to empty what an earlier run announced under them.
std::string LegacyDiscoveryId(std::string_view text) {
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
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  return id + "_" + hex;
}

// Whether `object_id` is one a module's entity of `component` has:
// ADDRESS_OP or ADDRESS_OP_CHANNEL.
bool ModuleObjectId(std::string_view component, std::string_view object_id) {
  const std::size_t first = object_id.find('_');
  if (first == std::string_view::npos || !CanonicalNumber(object_id.substr(0, first), 255)) return false;
  std::string_view rest = object_id.substr(first + 1);
  const std::size_t second = rest.find('_');
  const std::string_view op = rest.substr(0, second);
  if (ComponentOf(op) != component || TakesChannel(op) != (second != std::string_view::npos)) return false;
  return second == std::string_view::npos || CanonicalNumber(rest.substr(second + 1), 255);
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
  const ModuleConfig* module = nullptr;
};

class Builder {
 public:
  explicit Builder(const Config& config) : config_(config) {
    gateway_id_ = DiscoveryId(config.broker.prefix);
    origin_ = Json{{"name", "korvane serve"}, {"sw_version", std::string(Version())}};
  }

  std::vector<DiscoveryEntity> Build() {
    // With discovery off the list stays empty, and that is what makes Announce withdraw every
    // remembered topic.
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
                 {"unique_id", UniqueId(gateway_id_, "gateway_status")},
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
    m.node_id = ModuleNodeId(config_.broker.prefix, line.name);
    m.address = std::to_string(module.address);
    m.line = line.name;
    m.address_number = module.address;
    m.module = &module;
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
    const std::string dout(DoutKey());
    const std::string aout(AoutKey());
    for (const std::int32_t channel : module.dout_channels) {
      Json payload = Common(m, dout, channel);
      payload["command_topic"] = SetTopic(Topic(m, dout, channel));
      payload["payload_on"] = "1";
      payload["payload_off"] = "0";
      payload["state_topic"] = Topic(m, dout, channel);
      payload["state_on"] = "1";
      payload["state_off"] = "0";
      payload["value_template"] = ValueTemplate;
      Finish(m, "switch", dout, channel, std::move(payload));
    }
    for (const std::int32_t channel : module.aout_channels) {
      Json payload = Common(m, aout, channel);
      payload["command_topic"] = SetTopic(Topic(m, aout, channel));
      payload["state_topic"] = Topic(m, aout, channel);
      payload["value_template"] = ValueTemplate;
      payload["min"] = Number(module.aout_min);
      payload["max"] = Number(module.aout_max);
      payload["step"] = 1;
      payload["mode"] = "box";
      Finish(m, "number", aout, channel, std::move(payload));
    }
  }

  void Input(const ModuleContext& m, const std::string& component, const std::string& op, std::int32_t channel) {
    Json payload = Common(m, op, channel);
    payload["state_topic"] = Topic(m, op, channel);
    payload["value_template"] = ValueTemplate;
    // The on and off payloads are compared with what the template yields, hence "1" and "0". Of
    // the sensors, only the analog inputs are marked as measurements, which lets Home Assistant
    // keep statistics on them; an input word is a bit pattern, for which an average means nothing.
    if (component == "binary_sensor") {
      payload["payload_on"] = "1";
      payload["payload_off"] = "0";
    } else if (op == korvane::OperationOf(korvane::Op::ADIn).key) {
      payload["state_class"] = "measurement";
    }
    Finish(m, component, op, channel, std::move(payload));
  }

  // Channel 0 is a real channel, so only a negative one drops the suffix: "1_dout_0" with a
  // channel, "1_din16" without.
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
    return Json{{"name", EntityName(op, channel)}, {"unique_id", UniqueId(m.node_id, ObjectId(m, op, channel))}};
  }

  // A described channel's entity: its name, unit, device class and
  // precision, and for a number its bounds and step in units. The state
  // template gives the published value, which is in units, and for an
  // inverted input or switch the plant's sense (a closed normally-closed
  // contact is off); a switch's command goes out in that sense too.
  static void Describe(const ModuleConfig& module, const std::string& component, const std::string& op,
                       std::int32_t channel, Json& payload) {
    const ChannelDescription* d = FindChannel(module, op, channel);
    if (d == nullptr) return;
    if (!d->name.empty()) payload["name"] = d->name;
    if (!d->device_class.empty()) payload["device_class"] = d->device_class;
    if (!d->unit.empty() && (component == "sensor" || component == "number")) payload["unit_of_measurement"] = d->unit;
    if (component == "sensor" && d->scaling.precision >= 0)
      payload["suggested_display_precision"] = d->scaling.precision;
    if (component != "number") return;
    // The counts' bounds in units (a negative scale swaps them), within the channel's own.
    Scaling exact = d->scaling;
    exact.precision = -1;  // rounded, a bound could fall outside the counts' range
    const double a = exact.Value(module.aout_min);
    const double b = exact.Value(module.aout_max);
    double low = std::min(a, b);
    double high = std::max(a, b);
    if (d->min) low = std::max(low, *d->min);
    if (d->max) high = std::min(high, *d->max);
    payload["min"] = Number(low);
    payload["max"] = Number(high);
    // One count, or the precision's last decimal; Home Assistant takes no step below 0.001.
    const double step = d->scaling.precision >= 0 ? std::pow(10.0, -d->scaling.precision) : std::fabs(d->scaling.scale);
    payload["step"] = Number(std::max(step, MinimumStep));
  }

  void Finish(const ModuleContext& m, const std::string& component, const std::string& op, std::int32_t channel,
              Json payload) {
    if (m.module != nullptr) Describe(*m.module, component, op, channel, payload);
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
                         payload.value("unique_id", ""), payload.dump()});
  }

  const Config& config_;
  std::string gateway_id_;
  Json origin_;
  std::vector<DiscoveryEntity> entities_;
};

}  // namespace

std::string DiscoveryId(std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string id;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::isalnum(byte)) {
      id += c;
    } else {
      id += '-';
      id += Hex[byte >> 4];
      id += Hex[byte & 15];
    }
  }
  return id;
}

std::string ModuleNodeId(std::string_view prefix, std::string_view line) {
  return DiscoveryId(prefix) + "_" + DiscoveryId(line);
}

std::vector<DiscoveryEntity> DiscoveryEntities(const Config& config) { return Builder(config).Build(); }

bool OwnConfigTopic(const Config& config, std::string_view topic) {
  const std::string head = config.homeassistant.prefix + "/";
  constexpr std::string_view Tail = "/config";
  if (topic.size() <= head.size() + Tail.size() || topic.substr(0, head.size()) != head ||
      topic.substr(topic.size() - Tail.size()) != Tail) {
    return false;
  }
  // COMPONENT/NODE_ID/OBJECT_ID
  const std::string_view ids = topic.substr(head.size(), topic.size() - head.size() - Tail.size());
  const std::size_t a = ids.find('/');
  const std::size_t b = a == std::string_view::npos ? a : ids.find('/', a + 1);
  if (b == std::string_view::npos || ids.find('/', b + 1) != std::string_view::npos) return false;
  const std::string_view component = ids.substr(0, a);
  const std::string_view node = ids.substr(a + 1, b - a - 1);
  const std::string_view object = ids.substr(b + 1);
  const std::string gateway = DiscoveryId(config.broker.prefix);
  const std::string legacy_gateway = LegacyDiscoveryId(config.broker.prefix);
  if (component == "binary_sensor" && object == "gateway" && (node == gateway || node == legacy_gateway)) return true;
  if (!ModuleObjectId(component, object)) return false;
  if (node.size() > gateway.size() + 1 && node.substr(0, gateway.size()) == gateway && node[gateway.size()] == '_' &&
      IsDiscoveryId(node.substr(gateway.size() + 1))) {
    return true;
  }
  for (const LineConfig& line : config.lines) {
    if (node == legacy_gateway + "_" + LegacyDiscoveryId(line.name)) return true;
  }
  return false;
}

std::string AnnouncedPayload(const std::vector<std::string>& topics) { return Json{{"configs", topics}}.dump(); }

namespace {

// Reads {"configs": [TOPIC, ...]} without making the document: a list of a
// few megabytes of short strings would take tens of times its size as one.
// Any other key is passed over; an entry that is not a string makes the
// list none.
class AnnouncedReader : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> topics;
  bool cut = false;
  bool found = false;

  bool null() override { return Other(); }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t) override { return Other(); }
  bool number_unsigned(number_unsigned_t) override { return Other(); }
  bool number_float(number_float_t, const string_t&) override { return Other(); }
  bool string(string_t& value) override {
    if (!InConfigs()) return Other();
    if (topics.size() == MaxAnnounced) {
      cut = true;
    } else {
      topics.push_back(std::move(value));
    }
    return true;
  }
  bool binary(binary_t&) override { return Other(); }
  bool start_object(std::size_t) override {
    if (InConfigs()) return false;
    ++depth_;
    configs_key_ = false;
    return true;
  }
  bool key(string_t& value) override {
    configs_key_ = depth_ == 1 && value == "configs";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || InConfigs()) return false;  // a list at the top, or inside the list
    ++depth_;
    if (depth_ == 2 && configs_key_) {
      in_configs_ = true;
      found = true;
    }
    configs_key_ = false;
    return true;
  }
  bool end_array() override {
    --depth_;
    in_configs_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool InConfigs() const { return in_configs_ && depth_ == 2; }
  // A value that is not a topic: none inside the list, and "configs" must be one.
  bool Other() {
    if (depth_ == 0 || InConfigs() || configs_key_) return false;
    return true;
  }
  int depth_ = 0;
  bool configs_key_ = false;
  bool in_configs_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> ParseAnnounced(std::string_view payload, bool* cut) {
  AnnouncedReader reader;
  if (!Json::sax_parse(payload, &reader) || !reader.found) return std::nullopt;
  if (cut != nullptr) *cut = reader.cut;
  return std::move(reader.topics);
}

AnnouncementPlan::AnnouncementPlan(const std::vector<std::string>& before, const std::vector<DiscoveryEntity>& entities,
                                   std::string announced_topic, const std::vector<DiscoveryEntity>* announced)
    : entities_(&entities), announced_topic_(std::move(announced_topic)) {
  std::map<std::string_view, std::string_view> kept;  // topic -> payload, as it went out
  if (announced != nullptr) {
    for (const DiscoveryEntity& entity : *announced) kept.emplace(entity.topic, entity.payload);
  }
  std::set<std::string_view> now;
  std::vector<std::string> topics;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const DiscoveryEntity& entity = entities[i];
    now.insert(entity.topic);
    topics.push_back(entity.topic);
    const auto same = kept.find(entity.topic);
    if (same == kept.end() || same->second != entity.payload) sent_.push_back(i);
  }
  std::set<std::string_view> withdrawn;
  for (const std::string& topic : before) {
    if (!now.count(topic) && withdrawn.insert(topic).second) withdrawn_.push_back(topic);
  }
  if (!topics.empty()) remembered_ = AnnouncedPayload(topics);
}

Announcement AnnouncementPlan::operator[](std::size_t i) const {
  if (i < withdrawn_.size()) return {withdrawn_[i], ""};
  i -= withdrawn_.size();
  if (i < sent_.size()) {
    const DiscoveryEntity& entity = (*entities_)[sent_[i]];
    return {entity.topic, entity.payload};
  }
  return {announced_topic_, remembered_};
}

std::vector<Announcement> Announce(const std::vector<std::string>& before, const std::vector<DiscoveryEntity>& entities,
                                   const std::string& announced_topic) {
  const AnnouncementPlan plan(before, entities, announced_topic);
  std::vector<Announcement> out;
  for (std::size_t i = 0; i < plan.size(); ++i) out.push_back(plan[i]);
  return out;
}

Discovery::Discovery(const Config& config, MqttClient::Log log, std::chrono::milliseconds read_back)
    : config_(config),
      log_(std::move(log)),
      entities_(DiscoveryEntities(config)),
      announced_topic_(AnnouncedTopic(config.broker.prefix)),
      ha_status_topic_(HomeAssistantStatusTopic(config.homeassistant.prefix)),
      read_back_(read_back) {}

std::vector<std::string> Discovery::Filters() const { return {announced_topic_, ha_status_topic_}; }

void Discovery::Reload(const Config& next) {
  std::lock_guard<std::mutex> lock(reload_mutex_);
  reloaded_ = next;
}

void Discovery::TakeReload(MqttClient& client, bool announce) {
  std::optional<Config> next;
  {
    std::lock_guard<std::mutex> lock(reload_mutex_);
    next.swap(reloaded_);
  }
  if (!next) return;
  config_ = std::move(*next);
  std::vector<DiscoveryEntity> before = DiscoveryEntities(config_);
  before.swap(entities_);
  // Not read back yet: the first announcement, still to come, sends all.
  if (!loaded_ || !announce) {
    for (const DiscoveryEntity& entity : before) remembered_.push_back(entity.topic);
    return;
  }
  // What went out stays on the broker, unless an announcement was cut short:
  // then it is not known which configs it has, and every one goes again.
  const bool finished = !announcing_;
  for (const DiscoveryEntity& entity : before) remembered_.push_back(entity.topic);
  plan_ = AnnouncementPlan(remembered_, entities_, announced_topic_, finished ? &before : nullptr);
  next_ = 0;
  announcing_ = true;
  Continue(client);
}

void Discovery::Connected(MqttClient& client) {
  // A reload that came while the broker was away: this announcement is of it.
  TakeReload(client, false);
  if (loaded_) {
    Start(client);
    return;
  }
  // The first connection: what the last run announced comes back as the
  // retained message of announced_topic_, right after the subscription; a
  // broker that has none sends nothing, so the wait is bounded.
  waiting_ = true;
  wait_until_ = std::chrono::steady_clock::now() + read_back_;
}

void Discovery::Remember(const std::string& payload) {
  bool cut = false;
  const auto listed = ParseAnnounced(payload, &cut);
  std::size_t ignored = 0;
  std::string first;
  remembered_.clear();
  for (const std::string& topic : listed.value_or(std::vector<std::string>{})) {
    if (OwnConfigTopic(config_, topic)) {
      remembered_.push_back(topic);
    } else if (ignored++ == 0) {
      first = topic;
    }
  }
  if (said_ignored_ || !log_) return;
  std::string why;
  if (!listed && !payload.empty()) {
    why = "it is not a list of config topics";
  } else if (ignored > 0) {
    constexpr std::size_t Shown = 128;
    why = std::to_string(ignored) +
          " of its entries are not Home Assistant configs this gateway announces (the first: \"" +
          first.substr(0, Shown) + (first.size() > Shown ? "...\"" : "\"") + ")";
  }
  if (cut) {
    why += (why.empty() ? "" : "; ") + std::string("it has more than ") + std::to_string(MaxAnnounced) +
           " entries, the rest are not read";
  }
  if (why.empty()) return;
  said_ignored_ = true;
  log_("ignored what is not this gateway's in the remembered list on " + announced_topic_ + ": " + why +
       "; nothing of it is emptied");
}

bool Discovery::Message(MqttClient& client, const std::string& topic, const std::string& payload) {
  if (topic == announced_topic_) {
    if (!loaded_) {
      Remember(payload);
      loaded_ = true;
      waiting_ = false;
      Start(client);
    }
    return true;
  }
  if (topic == ha_status_topic_) {
    // Home Assistant (re)started: it has forgotten the configs it had not
    // kept. Answered at the next Tick that BirthInterval allows.
    if (payload == "online" && loaded_) birth_pending_ = true;
    return true;
  }
  return false;
}

void Discovery::Tick(MqttClient& client) {
  TakeReload(client, true);
  const auto now = std::chrono::steady_clock::now();
  if (waiting_ && now >= wait_until_) {
    waiting_ = false;
    loaded_ = true;
    Start(client);
  }
  // One in progress goes on to its end first: births must not keep a long
  // one from ever finishing.
  if (birth_pending_ && !announcing_ && now - last_start_ >= BirthInterval) Start(client);
  Continue(client);
}

void Discovery::Start(MqttClient& client) {
  plan_ = AnnouncementPlan(remembered_, entities_, announced_topic_);
  next_ = 0;
  announcing_ = true;
  birth_pending_ = false;
  last_start_ = std::chrono::steady_clock::now();
  Continue(client);
}

void Discovery::Continue(MqttClient& client) {
  while (announcing_ && next_ < plan_.size() && client.Room()) {
    const Announcement message = plan_[next_];
    if (!client.Send(message.topic, message.payload, true)) return;  // the broker went away: again at Connected
    ++next_;
  }
  if (announcing_ && next_ == plan_.size()) {
    announcing_ = false;
    remembered_.clear();
    for (const DiscoveryEntity& entity : entities_) remembered_.push_back(entity.topic);
  }
}

}  // namespace korvane::cli::serve
