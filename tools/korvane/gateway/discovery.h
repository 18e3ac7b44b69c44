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
#include <mutex>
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
  std::string unique_id;  // as in the payload, for --check
  std::string payload;    // the config, JSON
};

// A name as one part of a discovery id: letters and digits as they are,
// every other byte as '-' and its two hex digits ("hall_2" is "hall-5f2").
// The part holds no '_', which joins the parts of an id, so that every pair
// of a prefix and a line gives its own node id, and the prefix is read back
// from one.
std::string DiscoveryId(std::string_view text);
// The node id of a line's modules: the prefix's part, '_', the line's part.
std::string ModuleNodeId(std::string_view prefix, std::string_view line);

// Every entity the configuration gives, in the file's order; none when
// discovery is off or the [homeassistant] section is missing.
std::vector<DiscoveryEntity> DiscoveryEntities(const Config& config);

// Whether `topic` is a config this gateway could have announced, now or in an
// earlier run: under its Home Assistant prefix, of a component it makes for
// the entity's operation, with its own node id (its prefix's, with any line;
// or, as ids were before the parts were escaped, its prefix's with a line of
// the file). Only such a topic may be emptied on the word of the remembered
// list, which anyone who can publish may have forged. (Its status, error and
// reading topics are never one: a config topic ends in "/config", a reading
// topic in a channel or an operation.)
bool OwnConfigTopic(const Config& config, std::string_view topic);

// The most entries the remembered list is read for: no configuration makes
// more entities than topics.
constexpr std::size_t MaxAnnounced = Limits::Topics;

// The remembered list as the announced topic carries it, and back (nullopt:
// not such a list). Entries past MaxAnnounced are not read; `cut`, when
// given, says whether there were any.
std::string AnnouncedPayload(const std::vector<std::string>& topics);
std::optional<std::vector<std::string>> ParseAnnounced(std::string_view payload, bool* cut = nullptr);

// What goes out to bring the broker from `before` (the remembered topics) to
// `entities`: an empty retained message for every topic no longer announced,
// then every config, then the new list on `announced_topic` (an empty
// retained message when there is nothing to remember). Made one message at a
// time, so that the configs are never copied all at once. With `announced`
// (what went out last, the broker keeping it), a config that is in it as it
// is goes out no more: a reload announces only what it changed.
struct Announcement {
  std::string topic;
  std::string payload;
};
class AnnouncementPlan {
 public:
  AnnouncementPlan() = default;
  AnnouncementPlan(const std::vector<std::string>& before, const std::vector<DiscoveryEntity>& entities,
                   std::string announced_topic, const std::vector<DiscoveryEntity>* announced = nullptr);
  std::size_t size() const { return withdrawn_.size() + sent_.size() + 1; }
  Announcement operator[](std::size_t i) const;

 private:
  std::vector<std::string> withdrawn_;
  const std::vector<DiscoveryEntity>* entities_ = nullptr;
  std::vector<std::size_t> sent_;  // the entities that go out, by index
  std::string announced_topic_;
  std::string remembered_;  // the new list's payload
};
std::vector<Announcement> Announce(const std::vector<std::string>& before, const std::vector<DiscoveryEntity>& entities,
                                   const std::string& announced_topic);

// The broker-thread side: reads the remembered list back at the first
// connection (waiting at most `read_back` for it) and keeps of it only what
// OwnConfigTopic allows, announces after every connection and when
// HA_PREFIX/status says "online": at most once in BirthInterval however many
// such messages come, and only as fast as the broker takes the messages, so
// that what waits for the broker stays bounded (MqttClient::Room).
class Discovery : public MqttClient::Companion {
 public:
  // Home Assistant says "online" once when it starts: more than one in this
  // time is a storm (or a forgery), and one announcement answers them all.
  static constexpr std::chrono::milliseconds BirthInterval{5000};

  explicit Discovery(const Config& config, MqttClient::Log log = {},
                     std::chrono::milliseconds read_back = std::chrono::milliseconds(1000));

  std::vector<std::string> Filters() const override;
  // The configuration read again (any thread): at the broker thread's next
  // turn the configs it changed go out and those it dropped are emptied;
  // the others are not announced again.
  void Reload(const Config& next);

  void Connected(MqttClient& client) override;
  bool Message(MqttClient& client, const std::string& topic, const std::string& payload) override;
  void Tick(MqttClient& client) override;

 private:
  // Starts an announcement (again, from its first message).
  void Start(MqttClient& client);
  // Sends what the broker has room for of the announcement in progress.
  void Continue(MqttClient& client);
  // The remembered list, less what is not this gateway's (said once in the log).
  void Remember(const std::string& payload);
  // Takes the configuration that Reload left, if any, and (`announce`)
  // starts what it changes; else the next announcement sends it all.
  void TakeReload(MqttClient& client, bool announce);

  Config config_;
  std::mutex reload_mutex_;
  std::optional<Config> reloaded_;  // Reload's, under reload_mutex_
  MqttClient::Log log_;
  std::vector<DiscoveryEntity> entities_;
  std::string announced_topic_;
  std::string ha_status_topic_;
  std::chrono::milliseconds read_back_;
  bool loaded_ = false;  // the remembered list is read (or did not come in time)
  bool waiting_ = false;
  std::chrono::steady_clock::time_point wait_until_{};
  std::vector<std::string> remembered_;
  AnnouncementPlan plan_;
  std::size_t next_ = 0;        // of plan_
  bool announcing_ = false;     // plan_ is going out
  bool birth_pending_ = false;  // a birth came since the last announcement started
  std::chrono::steady_clock::time_point last_start_{};
  bool said_ignored_ = false;
};

}  // namespace korvane::cli::serve
