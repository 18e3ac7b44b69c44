// SPDX-License-Identifier: MIT
// Home Assistant's discovery in-process: the [homeassistant] section, the
// entities and configs a configuration gives, their topic levels, and what
// goes out to bring the broker from the last run's announcement to this one.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/discovery.h"

namespace korvane::cli::serve {
namespace {

using nlohmann::json;

const std::string Line = R"(
[[line]]
name = "bench"
device = "/dev/ttyUSB0"

[[line.module]]
address = 1
read = ["ain 0-1 every 250ms", "din 0 every 100ms"]
outputs = ["dout 2", "aout 0"]
aout_min = -2.5
aout_max = 4095
)";

Config Parse(const std::string& text) { return ParseConfig(text, "test.toml"); }

std::map<std::string, json> Configs(const Config& config) {
  std::map<std::string, json> configs;
  for (const DiscoveryEntity& entity : DiscoveryEntities(config)) configs[entity.topic] = json::parse(entity.payload);
  return configs;
}

TEST(HomeAssistantSection, IsOffWithoutItAndTakesItsPrefix) {
  const Config none = Parse(Line);
  EXPECT_FALSE(none.homeassistant.section);
  EXPECT_TRUE(DiscoveryEntities(none).empty());

  const Config on = Parse("[homeassistant]\ndiscovery = true\n" + Line);
  EXPECT_TRUE(on.homeassistant.discovery);
  EXPECT_EQ(on.homeassistant.prefix, "homeassistant");

  const Config off = Parse("[homeassistant]\ndiscovery = false\nprefix = \"ha/test\"\n" + Line);
  EXPECT_TRUE(off.homeassistant.section);
  EXPECT_FALSE(off.homeassistant.discovery);
  EXPECT_EQ(off.homeassistant.prefix, "ha/test");
  EXPECT_TRUE(DiscoveryEntities(off).empty());
}

TEST(HomeAssistantSection, RefusesWhatIsWrongWithItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[homeassistant]\ndiscovery = \"yes\"\n", "test.toml:2: homeassistant.discovery must be true or false"},
      {"[homeassistant]\nprefix = \"\"\n", "test.toml:2: homeassistant.prefix must be a topic"},
      {"[homeassistant]\nprefix = \"ha/#\"\n", "test.toml:2: homeassistant.prefix must be a topic"},
      {"[homeassistant]\nprefix = \"/ha\"\n", "test.toml:2: homeassistant.prefix must be a topic"},
      {"[homeassistant]\ndiscover = true\n", "test.toml:2: unknown key 'discover' in [homeassistant]"},
      {"homeassistant = true\n", "test.toml:1: homeassistant must be a table"},
  };
  for (const auto& [text, error] : cases) {
    try {
      Parse(text + Line);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
    }
  }
}

TEST(DiscoveryIds, KeepTopicLevelCharactersAndKeepDifferentNamesApart) {
  EXPECT_EQ(DiscoveryId("bench"), "bench");
  EXPECT_EQ(DiscoveryId("hall-2_b"), "hall-2_b");
  for (const std::string name : {"hall 2", "plant/korvane", "h\xc3\xa4ll", "a.b"}) {
    const std::string id = DiscoveryId(name);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos)
        << id;
  }
  EXPECT_NE(DiscoveryId("hall 2"), DiscoveryId("hall_2"));
  EXPECT_NE(DiscoveryId("hall 2"), DiscoveryId("hall.2"));
  EXPECT_EQ(DiscoveryId("hall 2"), DiscoveryId("hall 2"));
}

TEST(DiscoveryEntities, OneConfigPerInputAndEnabledOutputWithTheModulesDevice) {
  const Config config = Parse("[broker]\nprefix = \"plant/korvane\"\n[homeassistant]\ndiscovery = true\n" + Line);
  const auto configs = Configs(config);
  const std::string node = DiscoveryId("plant/korvane") + "_bench";
  std::vector<std::string> topics;
  for (const auto& [topic, payload] : configs) topics.push_back(topic);
  EXPECT_EQ(topics, (std::vector<std::string>{
                        "homeassistant/binary_sensor/" + DiscoveryId("plant/korvane") + "/gateway/config",
                        "homeassistant/binary_sensor/" + node + "/1_din_0/config",
                        "homeassistant/number/" + node + "/1_aout_0/config",
                        "homeassistant/sensor/" + node + "/1_ain_0/config",
                        "homeassistant/sensor/" + node + "/1_ain_1/config",
                        "homeassistant/switch/" + node + "/1_dout_2/config",
                    }));

  const json& sw = configs.at("homeassistant/switch/" + node + "/1_dout_2/config");
  EXPECT_EQ(sw["command_topic"], "plant/korvane/bench/1/dout/2/set");
  EXPECT_EQ(sw["state_topic"], "plant/korvane/bench/1/dout/2");
  EXPECT_EQ(sw["payload_on"], "1");
  EXPECT_EQ(sw["state_on"], "1");
  EXPECT_EQ(sw["unique_id"], node + "_1_dout_2");
  EXPECT_EQ(sw["availability_mode"], "all");
  EXPECT_EQ(sw["availability"][0]["topic"], "plant/korvane/status");
  EXPECT_EQ(sw["availability"][1]["topic"], "plant/korvane/bench/1/status");
  EXPECT_EQ(sw["device"]["identifiers"], json::array({node + "_1"}));
  EXPECT_EQ(sw["device"]["via_device"], DiscoveryId("plant/korvane") + "_gateway");
  EXPECT_EQ(sw["origin"]["name"], "korvane serve");

  const json& number = configs.at("homeassistant/number/" + node + "/1_aout_0/config");
  EXPECT_EQ(number["min"], -2.5);
  EXPECT_EQ(number["max"], 4095);
  EXPECT_TRUE(number["max"].is_number_integer());

  // Every module entity shares its device and both availability topics.
  for (const auto& [topic, payload] : configs) {
    if (topic.find("/gateway/") != std::string::npos) continue;
    EXPECT_EQ(payload["device"], sw["device"]) << topic;
    EXPECT_EQ(payload["availability"], sw["availability"]) << topic;
    EXPECT_EQ(payload["value_template"], sw["value_template"]) << topic;
  }
}

TEST(DiscoveryEntities, Ain8IsEightSensorsAndAllOutputsAreFortySwitchesAndNumbers) {
  const Config config = Parse(
      "[homeassistant]\ndiscovery = true\n[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n"
      "[[line.module]]\naddress = 9\nread = [\"ain8 every 1s\", \"din16 every 1s\", \"din4 every 1s\"]\noutputs = "
      "true\n");
  std::map<std::string, int> components;
  for (const DiscoveryEntity& entity : DiscoveryEntities(config)) ++components[entity.component];
  EXPECT_EQ(components,
            (std::map<std::string, int>{{"binary_sensor", 1}, {"number", 8}, {"sensor", 10}, {"switch", 32}}));
}

TEST(Announce, EmptiesWhatIsNoLongerThereThenAnnouncesAndRemembers) {
  const std::vector<DiscoveryEntity> entities{{"sensor", "x", "ha/sensor/n/1_ain_0/config", "{\"a\":1}"},
                                              {"sensor", "y", "ha/sensor/n/1_ain_1/config", "{\"b\":2}"}};
  const auto out = Announce({"ha/sensor/n/1_ain_0/config", "ha/sensor/n/2_ain_0/config", "ha/sensor/n/2_ain_0/config"},
                            entities, "k/discovery");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].topic, "ha/sensor/n/2_ain_0/config");
  EXPECT_EQ(out[0].payload, "");
  EXPECT_EQ(out[1].payload, "{\"a\":1}");
  EXPECT_EQ(out[3].topic, "k/discovery");
  EXPECT_EQ(ParseAnnounced(out[3].payload),
            (std::vector<std::string>{"ha/sensor/n/1_ain_0/config", "ha/sensor/n/1_ain_1/config"}));

  // Discovery turned off: everything goes, and so does the list.
  const auto off = Announce({"ha/sensor/n/1_ain_0/config"}, {}, "k/discovery");
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0].payload, "");
  EXPECT_EQ(off[1].topic, "k/discovery");
  EXPECT_EQ(off[1].payload, "");
}

TEST(Announce, AListThatIsNotOneIsNone) {
  for (const std::string payload : {"", "[]", "{\"configs\":3}", "{\"configs\":[1]}", "not json"}) {
    EXPECT_FALSE(ParseAnnounced(payload).has_value()) << payload;
  }
  EXPECT_EQ(ParseAnnounced("{\"configs\":[]}"), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::cli::serve
