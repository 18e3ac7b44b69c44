// SPDX-License-Identifier: MIT
// Described channels end to end (gateway_fixture.h): readings in units beside
// their counts, sets in units reaching the simulator as counts, bounds
// refused with nothing sent, inverted contacts and a deadband on a ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using korvane::sim::DigitalSignal;
using korvane::sim::Signal;
using nlohmann::json;

class Units : public Gateway {
 protected:
  // The bench line's module 1 with described channels: a boiler sensor in
  // °C (ain 0), ain 1 left in counts, a door contact (din 0, normally
  // closed), a valve in % (aout 0, 12 bits over 0-100 %) and an inverted
  // relay (dout 0).
  void SetUp() override {
    Gateway::SetUp();
    Describe(DefaultChannels);
  }
  void Describe(const std::string& channels) {
    lines_ = "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
             "\"\ntimeout = 200\n\n"
             "[[line.module]]\naddress = 1\nread = [\"ain 0-1 every 100ms\", \"din 0-1 every 100ms\"]\n"
             "outputs = [\"aout 0\", \"dout 0-1\"]\naout_max = 4000\n" +
             channels;
  }

  // Every message on `topic` (mosquitto_sub -v) for `seconds`, each as JSON.
  std::vector<json> Collect(const std::string& topic, int seconds) {
    Process sub(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-W", std::to_string(seconds)},
        dir_ + "/collect.log");
    sub.Wait(std::chrono::seconds(seconds + 10));
    std::vector<json> messages;
    std::istringstream lines(sub.Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("{", 0) == 0) messages.push_back(json::parse(line, nullptr, false));
    }
    return messages;
  }

  static constexpr const char* DefaultChannels = R"([[line.module.channel]]
topic = "ain 0"
name = "Boiler temperature"
scale = 0.025
offset = -50
unit = "°C"
device_class = "temperature"
precision = 1
[[line.module.channel]]
topic = "din 0"
invert = true
device_class = "door"
[[line.module.channel]]
topic = "aout 0"
scale = 0.0244140625
unit = "%"
precision = 1
min = 0
max = 90
[[line.module.channel]]
topic = "dout 0"
invert = true
)";
};

TEST_F(Units, ADescribedReadingGoesOutInUnitsBesideItsCountsAndTheOthersAsToday) {
  bench_.set_analog_input(1, 0, Signal::Fixed(1536));  // 38.4 - 50: -11.6 °C
  bench_.set_analog_input(1, 1, Signal::Fixed(1536));
  bench_.set_digital_input(1, 0, DigitalSignal::Fixed(true));
  bench_.set_digital_input(1, 1, DigitalSignal::Fixed(true));
  StartGateway();
  json boiler;
  ASSERT_TRUE(WaitRetained("korvane/bench/1/ain/0", [&](const std::string& p) {
    boiler = json::parse(p, nullptr, false);
    return boiler.is_object() && boiler.contains("value");
  })) << gateway_->Output();
  std::cout << "published: " << boiler.dump() << "\n";
  EXPECT_EQ(boiler["value"], -11.6);
  EXPECT_EQ(boiler["raw"], 1536);
  EXPECT_EQ(boiler["unit"], "°C");
  EXPECT_EQ(boiler["status"], "ok");
  // Not described: the counts, and nothing else new.
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/1", 1536));
  const json plain = json::parse(Retained("korvane/bench/1/ain/1").substr(2));
  EXPECT_FALSE(plain.contains("raw"));
  EXPECT_FALSE(plain.contains("unit"));
  // The closed contact of a normally-closed door: off.
  ASSERT_TRUE(WaitReading("korvane/bench/1/din/0", 0));
  EXPECT_EQ(json::parse(Retained("korvane/bench/1/din/0").substr(2))["raw"], 1);
  EXPECT_TRUE(WaitReading("korvane/bench/1/din/1", 1));
}

TEST_F(Units, ASetInUnitsReachesTheModuleAsCountsAndOneBeyondABoundIsRefused) {
  StartGateway();
  // 37.5 % of 4096 counts: 1536, confirmed as both.
  Publish("korvane/bench/1/aout/0/set", "37.5");
  ASSERT_TRUE(WaitReading("korvane/bench/1/aout/0", 37.5)) << gateway_->Output();
  EXPECT_EQ(json::parse(Retained("korvane/bench/1/aout/0").substr(2))["raw"], 1536);
  EXPECT_EQ(bench_.analog_output(1, 0), 1536);
  // An inverted relay: OFF in the plant is 1 at the module.
  Publish("korvane/bench/1/dout/0/set", "OFF");
  ASSERT_TRUE(WaitReading("korvane/bench/1/dout/0", 0));
  EXPECT_EQ(json::parse(Retained("korvane/bench/1/dout/0").substr(2))["raw"], 1);
  EXPECT_TRUE(bench_.digital_output(1, 0));

  Process errors({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/error", "-W", "20"},
                 dir_ + "/errors.log");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (errors.Output().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    Publish("korvane/error", "ready");
  }
  // Above max (90 %), below min (0 %), and within both but beyond aout_max
  // (4000 counts, 97.7 %) when max allows it: each says which bound, in which units.
  struct Case {
    std::string payload, error;
  };
  const std::vector<Case> cases{{"95", "the value 95 % is above max 90 %"}, {"-1", "the value -1 % is below min 0 %"}};
  for (const Case& c : cases) Publish("korvane/bench/1/aout/0/set", c.payload);
  std::vector<std::string> said;
  while (said.size() < cases.size() && std::chrono::steady_clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(50ms);
    said.clear();
    std::istringstream lines(errors.Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("{", 0) == 0) said.push_back(json::parse(line).value("error", ""));
    }
  }
  ASSERT_EQ(said.size(), cases.size()) << errors.Output();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(said[i], cases[i].error);
  EXPECT_EQ(bench_.analog_output(1, 0), 1536);
}

TEST_F(Units, ADeadbandPublishesAShareOfARampAndRepublishStillGoes) {
  // Two channels on one ramp, 0-4000 counts (0-100 °C) over 20 s: ain 1
  // publishes every poll that moved, ain 0 only a move of 2 °C.
  Describe(
      "[[line.module.channel]]\ntopic = \"ain 0\"\nscale = 0.025\nunit = \"°C\"\nprecision = 1\ndeadband = 2\n"
      "[[line.module.channel]]\ntopic = \"ain 1\"\nscale = 0.025\nunit = \"°C\"\nprecision = 1\n");
  gateway_broker_ = "republish = 2\n";
  bench_.set_analog_input(1, 0, Signal::Ramp(0, 4000, 20000));
  bench_.set_analog_input(1, 1, Signal::Ramp(0, 4000, 20000));
  bench_.set_digital_input(1, 0, DigitalSignal::Fixed(false));
  StartGateway();
  Process all(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/bench/1/#", "-v", "-W", "8"},
      dir_ + "/all.log");
  all.Wait(20s);
  std::vector<double> banded, every;
  std::size_t din = 0;
  std::istringstream lines(all.Output());
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string topic = line.substr(0, space);
    const json reading = json::parse(line.substr(space + 1), nullptr, false);
    if (!reading.is_object() || !reading.contains("value")) continue;
    if (topic == "korvane/bench/1/ain/0") banded.push_back(reading["value"]);
    if (topic == "korvane/bench/1/ain/1") every.push_back(reading["value"]);
    if (topic == "korvane/bench/1/din/1") ++din;
  }
  // What a deadband of 2 °C lets through of the same ramp, poll by poll.
  std::size_t expected = 0;
  double last = 0;
  for (std::size_t i = 0; i < every.size(); ++i) {
    if (i == 0 || std::fabs(every[i] - last) >= 2 - 1e-9) {
      last = every[i];
      ++expected;
    }
  }
  std::cout << "deadband 2 °C: " << banded.size() << " published of " << every.size()
            << " polls in 8 s (the ramp's own: " << expected << ")\n";
  ASSERT_GE(every.size(), 20u) << all.Output();
  EXPECT_LT(banded.size(), every.size());
  EXPECT_NEAR(static_cast<double>(banded.size()), static_cast<double>(expected), 2 + expected / 5.0);
  // Each at least 2 °C past the one before (the ramp falls back at 100 °C:
  // either way), the retained one first.
  for (std::size_t i = 1; i < banded.size(); ++i) {
    EXPECT_GE(std::fabs(banded[i] - banded[i - 1]), 2 - 1e-9) << i;
  }
  // din 1 never changes: what goes out is republish's, every 2 s.
  EXPECT_GE(din, 3u);
}

}  // namespace
}  // namespace korvane::gatewaytest
