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

// The name given here is the one that error messages start with, as in "test.toml:2: ...".
Config Parse(const std::string& text) { return ParseConfig(text, "test.toml"); }

// Keyed by topic, so iterating gives the topics in sorted order, whatever order the entities were
// made in. Two entities with one topic would show up as a missing entry. A payload that is not
// JSON throws and fails the test.
std::map<std::string, json> Configs(const Config& config) {
  std::map<std::string, json> configs;
  for (const DiscoveryEntity& entity : DiscoveryEntities(config)) configs[entity.topic] = json::parse(entity.payload);
  return configs;
}

TEST(HomeAssistantSection, IsOffWithoutItAndTakesItsPrefix) {
  const Config none = Parse(Line);
  // `section` records that the table is there, `discovery` what it asks for. The last case below
  // has the first true and the second false, and still gives no entities.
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
      // rfind with position 0 can only match at the start, so the message must begin with the
      // file, line and text given but may go on after them.
      EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
    }
  }
}

// A byte that is neither a letter nor a digit becomes '-' and its two lower-case hex digits. In
// "hall-2_b" the '-' (0x2d) becomes "-2d" and the '_' (0x5f) becomes "-5f", hence "hall-2d2-5fb".
// The escape character is itself escaped, which keeps different names apart.
TEST(DiscoveryIds, KeepLettersAndDigitsAndEscapeTheRest) {
  EXPECT_EQ(DiscoveryId("bench"), "bench");
  EXPECT_EQ(ModuleNodeId("korvane", "bench"), "korvane_bench");
  EXPECT_EQ(DiscoveryId("hall-2_b"), "hall-2d2-5fb");
  EXPECT_EQ(DiscoveryId("plant/korvane"), "plant-2fkorvane");
  // Escaping goes byte by byte: the two UTF-8 bytes of one letter give two escapes.
  EXPECT_EQ(DiscoveryId("h\xc3\xa4ll"), "h-c3-a4ll");
}

// Pairs whose ids once met: each pair of a prefix and a line has its own node
// id, so no gateway's entity (and no switch of it) is another's.
TEST(DiscoveryIds, EveryPrefixAndLineHasItsOwnNodeId) {
  // Joined unescaped, "plant" + "a_b" and "plant_a" + "b" would both be "plant_a_b". Escaped, they
  // are "plant_a-5fb" and "plant-5fa_b". The line "a-5fb" imitates an escape and becomes
  // "a-2d5fb", so it does not meet "a_b" either.
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"plant", "a_b"}, {"plant_a", "b"}, {"plant", "a-b"},   {"plant-a", "b"},   {"plant", "a b"},
      {"plant", "a.b"}, {"plant/a", "b"}, {"plant", "a-5fb"}, {"plant", "a-2db"}, {"a", "b_c_d"},
      {"a_b", "c_d"},   {"a_b_c", "d"},   {"hall 2", "x"},    {"hall_2", "x"},    {"hall.2", "x"}};
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& pair : pairs) {
    const std::string id = ModuleNodeId(pair.first, pair.second);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos)
        << id;
    // The one '_' left is the separator between prefix and line. A second would make it unclear
    // where the prefix ends.
    EXPECT_EQ(std::count(id.begin(), id.end(), '_'), 1) << id;
    // emplace leaves an existing entry alone, so on a clash `it` points to the pair that took the
    // id first, and the message can name both.
    const auto [it, added] = seen.emplace(id, pair);
    EXPECT_TRUE(added) << id << " for " << pair.first << " + " << pair.second << " and " << it->second.first << " + "
                       << it->second.second;
  }
}

TEST(DiscoveryEntities, OneConfigPerInputAndEnabledOutputWithTheModulesDevice) {
  const Config config = Parse("[broker]\nprefix = \"plant/korvane\"\n[homeassistant]\ndiscovery = true\n" + Line);
  const auto configs = Configs(config);
  // This is "plant-2fkorvane_bench": the slash is escaped in ids, while the MQTT topics checked
  // below keep the prefix as written.
  const std::string node = DiscoveryId("plant/korvane") + "_bench";
  std::vector<std::string> topics;
  for (const auto& [topic, payload] : configs) topics.push_back(topic);
  // Sorted by the map, not by the order of creation. The gateway's own entity precedes the
  // module's binary sensor because '/' sorts before '_'. The list is exact, so an entity for an
  // output that is not enabled would fail here.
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
  // With "all", Home Assistant shows the entity as available only while both topics say so: the
  // gateway's status and the module's. A silent module thus takes down its own entities and not
  // those of its neighbours.
  EXPECT_EQ(sw["availability_mode"], "all");
  EXPECT_EQ(sw["availability"][0]["topic"], "plant/korvane/status");
  EXPECT_EQ(sw["availability"][1]["topic"], "plant/korvane/bench/1/status");
  // The device is the module, not the line: the address follows the node id, so two modules on one
  // line are two devices. via_device then ties each to the gateway's.
  EXPECT_EQ(sw["device"]["identifiers"], json::array({node + "_1"}));
  EXPECT_EQ(sw["device"]["via_device"], DiscoveryId("plant/korvane") + "_gateway");
  EXPECT_EQ(sw["origin"]["name"], "korvane serve");

  const json& number = configs.at("homeassistant/number/" + node + "/1_aout_0/config");
  EXPECT_EQ(number["min"], -2.5);
  EXPECT_EQ(number["max"], 4095);
  // The JSON library compares 4095 and 4095.0 as equal, so the check above would pass for either.
  // This one requires the whole number to be written without a fraction.
  EXPECT_TRUE(number["max"].is_number_integer());

  // Every module entity shares its device and both availability topics.
  for (const auto& [topic, payload] : configs) {
    if (topic.find("/gateway/") != std::string::npos) continue;
    EXPECT_EQ(payload["device"], sw["device"]) << topic;
    EXPECT_EQ(payload["availability"], sw["availability"]) << topic;
    EXPECT_EQ(payload["value_template"], sw["value_template"]) << topic;
  }
}

// ain8 is split into a sensor for each of its 8 channels, while din16 and din4 are one sensor
// each: 8 + 1 + 1 = 10. `outputs = true` gives 8 numbers and 32 switches. No single digital input
// is read, so the one binary sensor is the gateway's.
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
  const std::vector<DiscoveryEntity> entities{{"sensor", "x", "ha/sensor/n/1_ain_0/config", "n_1_ain_0", "{\"a\":1}"},
                                              {"sensor", "y", "ha/sensor/n/1_ain_1/config", "n_1_ain_1", "{\"b\":2}"}};
  // The remembered list names 2_ain_0 twice and it is no longer among the entities, so it must be
  // emptied once. That makes four messages: one removal, two configs and the new list.
  const auto out = Announce({"ha/sensor/n/1_ain_0/config", "ha/sensor/n/2_ain_0/config", "ha/sensor/n/2_ain_0/config"},
                            entities, "k/discovery");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].topic, "ha/sensor/n/2_ain_0/config");
  // An empty retained payload makes an MQTT broker drop the message it holds on that topic, which
  // is how a config is withdrawn.
  EXPECT_EQ(out[0].payload, "");
  EXPECT_EQ(out[1].payload, "{\"a\":1}");
  // The list goes out last. If sending stops before it, the broker still holds the older list,
  // which names the topics to be emptied.
  EXPECT_EQ(out[3].topic, "k/discovery");
  EXPECT_EQ(ParseAnnounced(out[3].payload),
            (std::vector<std::string>{"ha/sensor/n/1_ain_0/config", "ha/sensor/n/1_ain_1/config"}));

  // Discovery turned off: everything goes, and so does the list.
  const auto off = Announce({"ha/sensor/n/1_ain_0/config"}, {}, "k/discovery");
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0].payload, "");
  EXPECT_EQ(off[1].topic, "k/discovery");
  // The list's own topic is emptied too, rather than set to a list without entries, so nothing
  // retained is left behind.
  EXPECT_EQ(off[1].payload, "");
}

TEST(Announce, AListThatIsNotOneIsNone) {
  // One entry that is not a string spoils the whole list; the good ones are not picked out. The
  // last text is cut off before its closing brackets and counts as no list either.
  for (const std::string payload :
       {"", "[]", "{\"configs\":3}", "{\"configs\":[1]}", "{\"configs\":[[\"a\"]]}", "{\"configs\":[{\"a\":\"b\"}]}",
        "{\"other\":[\"a\"]}", "not json", "{\"configs\":[\"a\""}) {
    EXPECT_FALSE(ParseAnnounced(payload).has_value()) << payload;
  }
  // A list without entries is still a list, unlike the payloads above, which give no value at all.
  EXPECT_EQ(ParseAnnounced("{\"configs\":[]}"), std::vector<std::string>{});
  // Other keys are passed over with all they contain: the array nested under "v" must not be taken
  // for the list.
  EXPECT_EQ(ParseAnnounced("{\"v\":{\"x\":[1]},\"configs\":[\"a\"]}"), std::vector<std::string>{"a"});
}

// A list past the bound is read up to it: no forged list costs more than
// MaxAnnounced entries (and what the broker delivers of its bytes).
TEST(Announce, AListIsReadUpToItsBound) {
  std::string payload = "{\"configs\":[";
  // The loop runs to MaxAnnounced inclusive, so the payload has exactly one entry too many.
  for (std::size_t i = 0; i <= MaxAnnounced; ++i) payload += std::string(i > 0 ? "," : "") + "\"t\"";
  payload += "]}";
  bool cut = false;
  const auto topics = ParseAnnounced(payload, &cut);
  ASSERT_TRUE(topics.has_value());
  EXPECT_EQ(topics->size(), MaxAnnounced);
  EXPECT_TRUE(cut);
  // `cut` is still true from the call before, so this shows that ParseAnnounced also clears it
  // when the list fits.
  ParseAnnounced("{\"configs\":[\"t\"]}", &cut);
  EXPECT_FALSE(cut);
}

// Only a config this gateway could have announced may be emptied on the word
// of the remembered list: the forged entries of a list are someone else's.
TEST(OwnConfigTopics, AreTheGatewaysKindsUnderItsPrefixesAndNodeIds) {
  const Config config =
      Parse("[broker]\nprefix = \"plant\"\n[homeassistant]\ndiscovery = true\nprefix = \"ha\"\n" + Line +
            "[[line]]\nname = \"hall_2\"\ndevice = \"/dev/y\"\n[[line.module]]\naddress = 7\n"
            "read = [\"din16 every 1s\"]\n");
  // Every topic the gateway announces must pass its own check, or it could not withdraw that
  // config later. A new kind of entity needs both sides changed.
  for (const DiscoveryEntity& entity : DiscoveryEntities(config)) {
    EXPECT_TRUE(OwnConfigTopic(config, entity.topic)) << entity.topic;
  }
  // Topics are judged by their form, not by what the file lists now, so the configs of a removed
  // line can still be withdrawn. An unescaped '_' in the line's part is accepted only for a line
  // in the file: "plant_hall_2" passes because of "hall_2", while "plant_a_b" might belong to the
  // prefix "plant_a".
  const std::vector<std::pair<std::string, bool>> cases{
      // A line no longer in the file, under today's ids.
      {"ha/sensor/plant_old-20line/3_ain_7/config", true},
      {"ha/switch/plant_old/3_dout_31/config", true},
      {"ha/switch/plant_hall/7_dout_0/config", true},
      // Ids before their parts were escaped, for the file's lines.
      {"ha/sensor/plant_hall_2/7_din16/config", true},
      {"ha/binary_sensor/plant/gateway/config", true},
      // Someone else's: another gateway (whose prefix starts like ours), another HA prefix.
      {"ha/switch/plant-5fa_b/1_dout_0/config", false},
      {"ha/switch/plant_a_b/1_dout_0/config", false},
      {"ha/switch/other_bench/1_dout_2/config", false},
      {"homeassistant/switch/plant_bench/1_dout_2/config", false},
      {"ha/binary_sensor/other/gateway/config", false},
      // The gateway's own topics and unrelated ones.
      {"plant/status", false},
      {"plant/discovery", false},
      {"plant/bench/1/ain/0", false},
      {"some/unrelated/retained", false},
      {"ha/status", false},
      // Not a kind the gateway makes for that operation, or no object id of its.
      {"ha/switch/plant_bench/1_ain_0/config", false},
      {"ha/light/plant_bench/1_dout_2/config", false},
      {"ha/sensor/plant_bench/1_ain8/config", false},
      {"ha/sensor/plant_bench/1_ain/config", false},
      {"ha/sensor/plant_bench/1_din16_0/config", false},
      {"ha/sensor/plant_bench/256_ain_0/config", false},
      {"ha/sensor/plant_bench/01_ain_0/config", false},
      {"ha/sensor/plant_bench/1_ain_256/config", false},
      {"ha/sensor/plant_bench/1_ain_0/config/x", false},
      {"ha/sensor/plant_bench/x/1_ain_0/config", false},
      {"ha/sensor/plant_bench-5/1_ain_0/config", false},
      {"ha/sensor/plant_/1_ain_0/config", false},
  };
  // The refused forms near the end mark the limits: address 256, channel 256, a leading zero, an
  // incomplete escape ("bench-5") and an empty line name. ain8 is refused because its configs are
  // announced per channel as ain_0 to ain_7, and din16 takes no channel.
  for (const auto& [topic, own] : cases) EXPECT_EQ(OwnConfigTopic(config, topic), own) << topic;
}

}  // namespace
}  // namespace korvane::cli::serve
