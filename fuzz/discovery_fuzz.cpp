// SPDX-License-Identifier: MIT
// The Home Assistant discovery writer from a configuration read from the
// bytes (the gateway's own reader, as fuzz_serve_config has it), with
// discovery switched on when the file left it off so that every accepted
// file is announced. Every config written is a JSON object; its topic is
// HA_PREFIX/COMPONENT/NODE_ID/OBJECT_ID/config with a component the writer
// documents and ids of [a-zA-Z0-9_-] only; no two entities share a topic or a
// unique_id; every topic a config names is one the gateway publishes (its
// status, a module's availability, a reading) or subscribes to (an output's
// .../set); and the remembered list of topics reads back as written.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "gateway/config.h"
#include "gateway/discovery.h"
#include "gateway/topics.h"

namespace {

using namespace korvane::cli::serve;
using nlohmann::json;

const char* FakeEnv(const char* name) { return std::string_view(name) == "GATEWAY_PASSWORD" ? "s3cret" : nullptr; }

bool Id(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The topics the gateway publishes or subscribes to, for this configuration.
std::set<std::string> GatewayTopics(const Config& config) {
  const std::string& prefix = config.broker.prefix;
  std::set<std::string> topics{GatewayStatusTopic(prefix)};
  for (const LineConfig& line : config.lines) {
    for (const ModuleConfig& m : line.modules) {
      topics.insert(AvailabilityTopic(prefix, line.name, m.address));
      for (const Read& r : m.reads) {
        if (r.op == korvane::Op::AD8In) {
          for (int c = 0; c < 8; ++c) topics.insert(ReadingTopic(prefix, line.name, m.address, "ain", c));
        } else {
          topics.insert(ReadingTopic(prefix, line.name, m.address, r.row().key, r.channel));
        }
      }
      for (const std::int32_t c : m.aout_channels) {
        topics.insert(ReadingTopic(prefix, line.name, m.address, "aout", c));
        topics.insert(SetTopic(ReadingTopic(prefix, line.name, m.address, "aout", c)));
      }
      for (const std::int32_t c : m.dout_channels) {
        topics.insert(ReadingTopic(prefix, line.name, m.address, "dout", c));
        topics.insert(SetTopic(ReadingTopic(prefix, line.name, m.address, "dout", c)));
      }
    }
  }
  return topics;
}

// Every "topic" and "..._topic" member, at any depth.
void CheckTopics(const json& value, const std::set<std::string>& known, const std::string& entity) {
  if (value.is_array()) {
    for (const json& item : value) CheckTopics(item, known, entity);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (key == "topic" || key.ends_with("_topic")) {
      FUZZ_CHECK(member.is_string(), "%s: %s is not a string", entity.c_str(), key.c_str());
      FUZZ_CHECK(known.count(member.get<std::string>()) == 1, "%s: %s \"%s\" is no topic of the gateway",
                 entity.c_str(), key.c_str(), member.get<std::string>().c_str());
    } else {
      CheckTopics(member, known, entity);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  Config config;
  try {
    config = ParseConfig(text, "fuzz.toml", FakeEnv);
  } catch (const ConfigError&) {
    return 0;  // fuzz_serve_config looks at the refusals
  }
  config.homeassistant.section = true;
  config.homeassistant.discovery = true;
  const std::set<std::string> known = GatewayTopics(config);
  const std::string config_start = config.homeassistant.prefix + "/";

  std::set<std::string> topics, unique_ids;
  std::vector<std::string> announced;
  for (const DiscoveryEntity& e : DiscoveryEntities(config)) {
    const json payload = json::parse(e.payload, nullptr, false);
    FUZZ_CHECK(!payload.is_discarded() && payload.is_object(), "%s: not a JSON object: %s", e.topic.c_str(),
               e.payload.c_str());
    FUZZ_CHECK(
        e.component == "sensor" || e.component == "binary_sensor" || e.component == "switch" || e.component == "number",
        "component \"%s\"", e.component.c_str());
    FUZZ_CHECK(e.topic.starts_with(config_start + e.component + "/") && e.topic.ends_with("/config"), "topic \"%s\"",
               e.topic.c_str());
    const std::string_view ids = std::string_view(e.topic).substr(
        config_start.size() + e.component.size() + 1,
        e.topic.size() - config_start.size() - e.component.size() - 1 - std::string_view("/config").size());
    const std::size_t slash = ids.find('/');
    FUZZ_CHECK(slash != std::string_view::npos && Id(ids.substr(0, slash)) && Id(ids.substr(slash + 1)),
               "node or object id of \"%s\"", e.topic.c_str());
    FUZZ_CHECK(topics.insert(e.topic).second, "two entities on \"%s\"", e.topic.c_str());
    FUZZ_CHECK(payload.contains("unique_id") && payload["unique_id"].is_string() &&
                   unique_ids.insert(payload["unique_id"].get<std::string>()).second,
               "%s: unique_id missing or taken", e.topic.c_str());
    CheckTopics(payload, known, e.topic);
    // What it announces it may empty again on a later run, and nothing of
    // the gateway's own topics is taken for a config.
    FUZZ_CHECK(OwnConfigTopic(config, e.topic), "\"%s\" is not taken for the gateway's own", e.topic.c_str());
    FUZZ_CHECK(payload.value("unique_id", "") == e.unique_id, "%s: unique_id differs from the entity's",
               e.topic.c_str());
    announced.push_back(e.topic);
  }
  std::set<std::string> own = known;
  own.insert({ErrorTopic(config.broker.prefix), AnnouncedTopic(config.broker.prefix)});
  for (const std::string& topic : own) {
    FUZZ_CHECK(!OwnConfigTopic(config, topic), "the gateway's topic \"%s\" is taken for a config", topic.c_str());
  }
  const auto back = ParseAnnounced(AnnouncedPayload(announced));
  FUZZ_CHECK(back && *back == announced, "the remembered list of %zu topics does not read back", announced.size());
  return 0;
}
