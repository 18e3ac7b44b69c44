// SPDX-License-Identifier: MIT
// [[line.module.channel]]: the descriptions a file gives its channels, and
// every description the gateway refuses, with the file, the line and why.
#include <gtest/gtest.h>

#include <string>

#include "gateway/channels.h"
#include "gateway/config.h"
#include "gateway/mqtt_client.h"
#include "gateway/topics.h"

namespace korvane::cli::serve {
namespace {

// A module that reads ain 0-1, ain8 (as module 2), din 3, dinx 4 and
// outputs aout 0 and dout 0-1; `channels` follows it, from line 9 on.
std::string WithChannels(const std::string& channels) {
  return "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n"                             // 1-3
         "[[line.module]]\naddress = 1\n"                                            // 4-5
         "read = [\"ain 0-1 every 1s\", \"din 3 every 1s\", \"dinx 4 every 1s\"]\n"  // 6
         "outputs = [\"aout 0\", \"dout 0-1\"]\n"                                    // 7
         "aout_max = 4095\n" +                                                       // 8
         channels;
}

// Three kinds of channel are parsed from one file and looked up by operation and number; the last
// three lookups are for channels without a description.
TEST(ChannelDescriptions, ReadTheirKeysAndLeaveTheOthersInCounts) {
  const Config config = ParseConfig(WithChannels(R"([[line.module.channel]]
topic = "ain 0"
name = "Boiler temperature"
scale = 0.025
offset = -50
unit = "°C"
device_class = "temperature"
precision = 1
deadband = 0.2
[[line.module.channel]]
topic = "aout 0"
scale = 0.0244140625
unit = "%"
min = 0
max = 100
[[line.module.channel]]
topic = "din 3"
invert = true
device_class = "door"
)"),
                                    "f.toml");
  const ModuleConfig& module = config.lines[0].modules[0];
  // FindChannel answers null when nothing describes the channel, so the pointer is asserted before
  // its fields are read.
  const ChannelDescription* boiler = FindChannel(module, "ain", 0);
  ASSERT_NE(boiler, nullptr);
  EXPECT_EQ(boiler->name, "Boiler temperature");
  EXPECT_EQ(boiler->unit, "°C");
  EXPECT_EQ(boiler->device_class, "temperature");
  // 1536 counts * 0.025 = 38.4, and the offset of -50 makes that -11.6.
  EXPECT_DOUBLE_EQ(boiler->scaling.Value(1536), -11.6);
  EXPECT_EQ(boiler->scaling.precision, 1);
  EXPECT_DOUBLE_EQ(boiler->deadband, 0.2);
  // The scale is 100 / 4096, so max = 100 stands for 4096 counts, one more than the module's
  // aout_max of 4095. The parser takes this: max is in units, and the bound in counts is applied
  // when a set message arrives.
  const ChannelDescription* level = FindChannel(module, "aout", 0);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->min, 0);
  EXPECT_EQ(level->max, 100);
  ASSERT_NE(FindChannel(module, "din", 3), nullptr);
  EXPECT_TRUE(FindChannel(module, "din", 3)->scaling.invert);
  // Not described: counts, as without any description.
  EXPECT_EQ(FindChannel(module, "ain", 1), nullptr);
  // The module does not read din 0 at all, while dout 0 is one of its outputs without a
  // description: a null result does not tell the two apart.
  EXPECT_EQ(FindChannel(module, "din", 0), nullptr);
  EXPECT_EQ(FindChannel(module, "dout", 0), nullptr);
}

// An ain8 read covers channels 0 to 7, and a description picks one of them as "ain 7". The lookup
// goes by "ain" and the number too, not by the ain8 that reads it.
TEST(ChannelDescriptions, DescribeTheChannelsOfAnAin8Read) {
  const Config config = ParseConfig(
      "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\n[[line.module]]\naddress = 2\nread = [\"ain8 every 1s\"]\n"
      "[[line.module.channel]]\ntopic = \"ain 7\"\nscale = 2\n",
      "f.toml");
  ASSERT_NE(FindChannel(config.lines[0].modules[0], "ain", 7), nullptr);
}

// The name becomes part of the test's name through the lambda that ends the instantiation, so it
// must be unique and alphanumeric.
struct Refusal {
  std::string name;
  std::string channel;  // the [[line.module.channel]] table's keys, from line 10
  std::string error;    // after "bad.toml:"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Refusal's namespace. A
// parameter is then shown by its name instead of as the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedChannel : public ::testing::TestWithParam<Refusal> {};

// A case passes only if ParseConfig throws a ConfigError whose text starts as expected; any other
// exception fails the test.
TEST_P(RefusedChannel, NamesTheFileTheLineAndWhy) {
  const Refusal& c = GetParam();
  try {
    ParseConfig(WithChannels("[[line.module.channel]]\n" + c.channel), "bad.toml");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    // rfind from position 0 can match at the very start only. The expected text may therefore stop
    // early, as "scale must be" does in ScaleInfinite, but file name and line number have to be
    // right.
    EXPECT_EQ(std::string(error.what()).rfind("bad.toml:" + c.error, 0), 0u) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryReason, RefusedChannel,
    ::testing::Values(
        Refusal{"ScaleZero", "topic = \"ain 0\"\nscale = 0\n", "11: channel 'ain 0' of module 1: scale must be finite"},
        Refusal{"ScaleInfinite", "topic = \"ain 0\"\nscale = inf\n", "11: channel 'ain 0' of module 1: scale must be"},
        Refusal{"ScaleNan", "topic = \"aout 0\"\nscale = nan\n", "11: channel 'aout 0' of module 1: scale must be"},
        Refusal{"ScaleText", "topic = \"ain 0\"\nscale = \"2\"\n", "11: channel.scale must be a number"},
        Refusal{"OffsetInfinite", "topic = \"ain 0\"\noffset = -inf\n",
                "11: channel 'ain 0' of module 1: offset must be finite"},
        Refusal{"PrecisionAboveSix", "topic = \"ain 0\"\nprecision = 7\n",
                "11: channel 'ain 0' of module 1: precision is a whole number of decimals, 0 to 6"},
        Refusal{"PrecisionNegative", "topic = \"ain 0\"\nprecision = -1\n",
                "11: channel 'ain 0' of module 1: precision"},
        Refusal{"PrecisionFraction", "topic = \"ain 0\"\nprecision = 1.5\n",
                "11: channel 'ain 0' of module 1: precision"},
        Refusal{"DeadbandNegative", "topic = \"ain 0\"\ndeadband = -0.1\n",
                "11: channel 'ain 0' of module 1: deadband must be a finite number, 0 or more"},
        Refusal{"DeadbandNan", "topic = \"ain 0\"\ndeadband = nan\n", "11: channel 'ain 0' of module 1: deadband must"},
        Refusal{"DeadbandOnAnOutput", "topic = \"aout 0\"\ndeadband = 1\n",
                "11: channel 'aout 0' of module 1: deadband is for ain"},
        Refusal{"SensorClassUnknown", "topic = \"ain 0\"\ndevice_class = \"door\"\n",
                "11: channel 'ain 0' of module 1: Home Assistant has no device class 'door' for a sensor; it has "
                "apparent_power"},
        Refusal{"BinaryClassOnSwitch", "topic = \"dout 1\"\ndevice_class = \"door\"\n",
                "11: channel 'dout 1' of module 1: Home Assistant has no device class 'door' for a switch; it has "
                "outlet, switch"},
        Refusal{"TimestampIsNoCount", "topic = \"ain 1\"\ndevice_class = \"timestamp\"\n",
                "11: channel 'ain 1' of module 1: Home Assistant has no device class"},
        Refusal{"InvertOnAin", "topic = \"ain 0\"\ninvert = true\n",
                "11: channel 'ain 0' of module 1: invert is for din, dinx and dout"},
        Refusal{"InvertOnAout", "topic = \"aout 0\"\ninvert = false\n", "11: channel 'aout 0' of module 1: invert is"},
        Refusal{"ScaleOnDin", "topic = \"din 3\"\nscale = 2\n",
                "11: channel 'din 3' of module 1: scale is for ain and aout"},
        Refusal{"MinOnAin", "topic = \"ain 0\"\nmin = 0\n",
                "11: channel 'ain 0' of module 1: min bounds the sets of an aout"},
        Refusal{"MaxOnDout", "topic = \"dout 0\"\nmax = 1\n", "11: channel 'dout 0' of module 1: max bounds the sets"},
        Refusal{"MinAboveMax", "topic = \"aout 0\"\nmin = 50\nmax = 10\n",
                "11: channel 'aout 0' of module 1: min is above max"},
        Refusal{"NotRead", "topic = \"ain 2\"\n",
                "10: module 1 neither reads nor outputs ain 2: a channel describes one of its topics"},
        Refusal{"NotAnOutput", "topic = \"aout 1\"\n", "10: module 1 neither reads nor outputs aout 1"},
        Refusal{"OtherKindOfRead", "topic = \"din 4\"\n", "10: module 1 neither reads nor outputs din 4"},
        Refusal{"DescribedTwice", "topic = \"ain 0\"\n[[line.module.channel]]\ntopic = \"ain 0\"\n",
                "12: module 1 describes ain 0 twice"},
        Refusal{"NoTopic", "name = \"x\"\n", "9: a channel of module 1 has no topic"},
        Refusal{"TopicNotAChannel", "topic = \"din16\"\n", "10: channel.topic is one channel of the module"},
        Refusal{"TopicLeadingZero", "topic = \"ain 00\"\n", "10: channel.topic is one channel of the module"},
        Refusal{"UnknownKey", "topic = \"ain 0\"\nunits = \"C\"\n",
                "11: unknown key 'units' in [[line.module.channel]]"},
        Refusal{"ControlInName", "topic = \"ain 0\"\nname = \"a\\u0007b\"\n",
                "11: channel.name holds a control character"},
        Refusal{"UnitTooLong", "topic = \"ain 0\"\nunit = \"" + std::string(33, 'u') + "\"\n",
                "11: channel.unit is 33 bytes long, the limit is 32"}),
    [](const auto& info) { return info.param.name; });

TEST(ChannelDescriptions, TheFloatWordOrderIsHighFirstOrLowFirst) {
  const std::string line = "[[line]]\nname = \"a\"\ndevice = \"/dev/x\"\nmodbus_word_order = ";
  // The leading newline ends the modbus_word_order line that the value was just added to.
  const std::string module = "\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 1s\"]\n";
  EXPECT_FALSE(ParseConfig(line + "\"high_first\"" + module, "f.toml").lines[0].modbus_low_first);
  EXPECT_TRUE(ParseConfig(line + "\"low_first\"" + module, "f.toml").lines[0].modbus_low_first);
  try {
    ParseConfig(line + "\"middle\"" + module, "bad.toml");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    // The whole message is compared here, so both accepted spellings must be in it.
    EXPECT_STREQ(error.what(), "bad.toml:4: line.modbus_word_order is \"high_first\" or \"low_first\"");
  }
}

// A set message on a described output: in units, within min..max, then as
// counts within aout_min..aout_max; an inverted dout the other way round.
TEST(ChannelDescriptions, SetsInUnitsBecomeCountsWithinEveryBound) {
  // Counts are (value + 50) / 0.025 on this aout: -11.6 gives 38.4 / 0.025 = 1536, and 55 gives
  // 105 / 0.025 = 4200. The module's aout_max of 4095 counts is 4095 * 0.025 - 50 = 52.375 °C, so
  // it bites before max = 60 does.
  const Config config = ParseConfig(WithChannels(R"([[line.module.channel]]
topic = "aout 0"
scale = 0.025
offset = -50
unit = "°C"
min = -40
max = 60
[[line.module.channel]]
topic = "dout 1"
invert = true
)"),
                                    "f.toml");
  struct Case {
    std::string topic, payload;
    // In counts for an aout, and after the inversion for a dout: ON to the inverted dout 1 is sent
    // as 0.
    double sent;        // when taken
    std::string error;  // when refused
  };
  const Case cases[] = {
      {"korvane/a/1/aout/0/set", "-11.6", 1536, ""},
      {"korvane/a/1/aout/0/set", "{\"value\": 0.01}", 2000, ""},  // 2000.4 counts
      {"korvane/a/1/aout/0/set", "-40", 400, ""},                 // min itself
      {"korvane/a/1/aout/0/set", "60.5", 0, "the value 60.5 °C is above max 60 °C"},
      {"korvane/a/1/aout/0/set", "-41", 0, "the value -41 °C is below min -40 °C"},
      // Within min..max but beyond aout_max (4095 counts, 52.375 °C).
      {"korvane/a/1/aout/0/set", "55", 0, "the value 55 °C is 4200 counts, above aout_max 4095 counts (52.375 °C)"},
      {"korvane/a/1/dout/1/set", "ON", 0, ""},
      {"korvane/a/1/dout/1/set", "0", 1, ""},
      {"korvane/a/1/dout/0/set", "ON", 1, ""},  // not described: as today
      {"korvane/a/1/aout/0/set", "nan", 0, "not a number"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so that a reason left by an earlier refusal cannot satisfy a
    // later one.
    std::string why;
    const auto request = ParseSet(config, c.topic, c.payload, &why);
    if (c.error.empty()) {
      // Asserted because the next line dereferences the request; a wrongly refused case therefore
      // ends the test and the cases after it do not run.
      ASSERT_TRUE(request) << c.payload << ": " << why;
      // Exact comparison of doubles works because the value has been rounded to whole counts, as
      // 2000.4 to 2000.
      EXPECT_EQ(request->value, c.sent) << c.payload;
    } else {
      EXPECT_FALSE(request) << c.payload;
      EXPECT_NE(why.find(c.error), std::string::npos) << c.payload << ": " << why;
    }
  }
}

TEST(ChannelDescriptions, APayloadCarriesTheValueInUnitsTheCountsAndTheUnit) {
  ChannelDescription boiler;
  boiler.op = "ain";
  // In order: scale, offset, precision, invert.
  boiler.scaling = {0.025, -50, 1, false};
  boiler.unit = "°C";
  // A fixed time is enough: the comparisons stop at the opening quote of "ts" or before it.
  const auto at = std::chrono::system_clock::time_point{};
  // A reading is status, counts and time; status 0 is what the payload calls "ok".
  const std::string ok = MqttClient::Payload({0, 1536, at}, &boiler);
  // The prefix also fixes the order of the keys, with the scaled value ahead of the raw counts.
  EXPECT_EQ(ok.rfind(R"({"value":-11.6,"raw":1536,"unit":"°C","status":"ok","ts":")", 0), 0u) << ok;
  // No reading: no value, no counts.
  const std::string silent = MqttClient::Payload({-3, 0, at}, &boiler);
  // Had the 0 of a failed reading gone through the scaling, it would have been published as a
  // believable -50 °C.
  EXPECT_EQ(silent.find("raw"), std::string::npos) << silent;
  EXPECT_EQ(silent.find("value"), std::string::npos) << silent;
  // Not described: as without descriptions.
  EXPECT_EQ(MqttClient::Payload({0, 1536, at}).rfind(R"({"value":1536,"status":"ok")", 0), 0u);
}

// The deadband is in units, not counts: at 0.1 per count, 0.2 is a move of two counts.
TEST(ChannelDescriptions, ADeadbandHoldsBackSmallMovesButNeverAChangeOfStatus) {
  ChannelDescription banded;
  banded.op = "ain";
  banded.scaling = {0.1, 0, 1, false};
  banded.deadband = 0.2;
  const auto at = std::chrono::system_clock::time_point{};
  struct Case {
    MqttClient::Reading last, next;
    bool moved;
  };
  // A move exactly as large as the deadband counts as moved, so the comparison needs some
  // tolerance for binary fractions. In the fourth case the counts stay at 200 and the status alone
  // decides.
  const Case cases[] = {
      {{0, 200, at}, {0, 201, at}, false},  // 0.1 °C
      {{0, 200, at}, {0, 202, at}, true},   // 0.2 °C: 20.2 - 20 is a hair below 0.2 in binary
      {{0, 200, at}, {0, 198, at}, true},   // down as well as up
      {{0, 200, at}, {-3, 200, at}, true},  // a status change
      {{-3, 0, at}, {0, 200, at}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MqttClient::Moved(c.last, c.next, &banded), c.moved) << c.last.value << " -> " << c.next.value;
  }
  // Without a deadband, any change.
  EXPECT_TRUE(MqttClient::Moved({0, 200, at}, {0, 201, at}, nullptr));
  // The same status and counts are no move, even with no description to give a deadband.
  EXPECT_FALSE(MqttClient::Moved({0, 200, at}, {0, 200, at}, nullptr));
}

}  // namespace
}  // namespace korvane::cli::serve
