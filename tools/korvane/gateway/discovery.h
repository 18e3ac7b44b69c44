// SPDX-License-Identifier: MIT
// Home Assistant's MQTT discovery for `korvane serve`: from the parsed
// configuration, one retained config per entity (a sensor per analog input
// and input word, a binary_sensor per digital input, a switch per enabled
// digital output, a number per enabled analog output, one device per module),
// and the bookkeeping that removes, on the next start, the entities that the
// configuration no longer has. The gateway remembers what it announced in a
// retained message of its own (PREFIX/discovery) and reads it back before it
// announces again (AnnouncedTopic). topics.h has the topics.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config.h"
#include "gateway/mqtt_client.h"
#include "gateway/topics.h"

namespace korvane::cli::serve {

// One entity as it is announced.
struct DiscoveryEntity {
  std::string component;  // sensor, binary_sensor, switch, number
  std::string name;       // "bench module 1 ain 3", for --check
  std::string topic;      // HomeAssistantConfigTopic
  std::string payload;    // the config, JSON
};

// A topic level of a discovery topic: `text` with every character outside
// [a-zA-Z0-9_-] replaced by '_' and, when one was, a hash of `text` after it,
// so that two names that differ only there stay apart.
std::string DiscoveryId(std::string_view text);

// Every entity the configuration gives, in the file's order; none when
// discovery is off or the [homeassistant] section is missing.
std::vector<DiscoveryEntity> DiscoveryEntities(const Config& config);

// The remembered list as the announced topic carries it, and back (nullopt:
// not such a list).
std::string AnnouncedPayload(const std::vector<std::string>& topics);
std::optional<std::vector<std::string>> ParseAnnounced(std::string_view payload);

// What goes out to bring the broker from `before` (the remembered topics) to
// `entities`: an empty retained message for every topic no longer announced,
// then every config, then the new list on `announced_topic` (an empty
// retained message when there is nothing to remember).
struct Announcement {
  std::string topic;
  std::string payload;
};
std::vector<Announcement> Announce(const std::vector<std::string>& before, const std::vector<DiscoveryEntity>& entities,
                                   const std::string& announced_topic);

// The broker-thread side: reads the remembered list back at the first
// connection (waiting at most `read_back` for it), announces after every
// connection and whenever HA_PREFIX/status says "online".
class Discovery : public MqttClient::Companion {
 public:
  explicit Discovery(const Config& config, std::chrono::milliseconds read_back = std::chrono::milliseconds(1000));

  std::vector<std::string> Filters() const override;
  void Connected(MqttClient& client) override;
  bool Message(MqttClient& client, const std::string& topic, const std::string& payload) override;
  void Tick(MqttClient& client) override;

 private:
  void Publish(MqttClient& client);

  std::vector<DiscoveryEntity> entities_;
  std::string announced_topic_;
  std::string ha_status_topic_;
  std::chrono::milliseconds read_back_;
  bool loaded_ = false;  // the remembered list is read (or did not come in time)
  bool waiting_ = false;
  std::chrono::steady_clock::time_point wait_until_{};
  std::vector<std::string> remembered_;
};

}  // namespace korvane::cli::serve
