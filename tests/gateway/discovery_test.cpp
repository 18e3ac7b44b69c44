// SPDX-License-Identifier: MIT
// korvane serve and Home Assistant's MQTT discovery end to end: the gateway
// (gateway_fixture.h) with [homeassistant], a real broker, the simulator, and
// ha_peer.py (paho-mqtt and Jinja) reading the configs as Home Assistant
// does: they are valid and name only the gateway's topics, their templates
// pick out real readings, a switch and a number move the simulator's outputs,
// availability follows a silent module, Home Assistant's "online" brings the
// configs again and a module dropped from the file loses its configs.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What ha_peer.py said: its exit status, the JSON of its last line, and all it printed.
struct PeerResult {
  std::optional<int> status;
  json result;
  std::string output;
};

class HomeAssistant : public Gateway {
 protected:
  // Module 1 of the bench line: two analog inputs, one digital input, one
  // digital and one analog output; module 2 (left out by `with_module_2`
  // false): an analog input, an extended digital input and both input words.
  std::string HaConfig(bool with_module_2) const {
    std::string text = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
                       "\nprefix = \"korvane\"\nkeepalive = 5\n\n[homeassistant]\ndiscovery = true\n\n"
                       "[[line]]\nname = \"bench\"\ndevice = \"" +
                       bench_.device_path() +
                       "\"\ntimeout = 200\n\n"
                       "[[line.module]]\naddress = 1\nread = [\"ain 0-1 every 100ms\", \"din 1 every 100ms\"]\n"
                       "outputs = [\"dout 3\", \"aout 1\"]\naout_max = 4095\n" +
                       module_1_channels_;
    if (with_module_2) {
      text +=
          "\n[[line.module]]\naddress = 2\nread = [\"ain 5 every 100ms\", \"dinx 2 every 100ms\", "
          "\"din4 every 100ms\", \"din16 every 100ms\"]\n";
    }
    return text;
  }

  void StartHaGateway(bool with_module_2 = true) {
    const std::string file = dir_ + "/serve.toml";
    std::ofstream(file) << HaConfig(with_module_2);
    gateway_ = std::make_unique<Process>(std::vector<std::string>{KORVANE_TOOL_PATH, "serve", "--config", file},
                                         dir_ + "/gateway.log");
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }))
        << gateway_->Output();
    // The configs are out once the list that remembers them is (it goes last).
    ASSERT_TRUE(WaitRetained("korvane/discovery", [with_module_2](const std::string& p) {
      return p.find("1_ain_0") != std::string::npos && (p.find("2_din16") != std::string::npos) == with_module_2;
    })) << gateway_->Output();
    // Every topic has its first reading.
    ASSERT_TRUE(WaitRetained("korvane/bench/1/ain/1", [](const std::string& p) {
      return p.find("\"value\":") != std::string::npos;
    })) << gateway_->Output();
    if (with_module_2) {
      ASSERT_TRUE(WaitReading("korvane/bench/2/din16", 4660)) << gateway_->Output();
    }
  }

  // [[line.module.channel]] tables of module 1.
  std::string module_1_channels_;

  PeerResult Peer(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"/usr/bin/python3",    KORVANE_HA_PEER, "127.0.0.1",
                                  std::to_string(port_), "korvane",       "homeassistant"};
    argv.insert(argv.end(), words.begin(), words.end());
    Process peer(argv, dir_ + "/peer.log");
    PeerResult r;
    r.status = peer.Wait(30s);
    r.output = peer.Output();
    std::istringstream lines(r.output);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) last = line;
    }
    r.result = json::parse(last, nullptr, false);
    return r;
  }

  // Asks for the entity's state until `ok` holds; false after 10 s.
  template <class Ok>
  bool WaitState(const std::string& unique_id, Ok ok) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const PeerResult r = Peer({"state", unique_id});
      if (r.status == 0 && ok(r.result)) return true;
    }
    return false;
  }
};

TEST_F(HomeAssistant, EveryConfigIsValidNamesTheGatewaysTopicsAndItsTemplatePicksTheValue) {
  StartHaGateway();
  // The confirmation topics exist once an output was set.
  ASSERT_EQ(Peer({"command", "korvane_bench_1_dout_3", "payload_off"}).status, 0);
  ASSERT_EQ(Peer({"command", "korvane_bench_1_aout_1", "0"}).status, 0);

  const PeerResult r = Peer({"check"});
  EXPECT_EQ(r.status, 0) << r.output;
  // The gateway's own connection; module 1: 2 ain, 1 din, 1 dout, 1 aout;
  // module 2: ain 5, din4 and din16 as sensors, dinx 2.
  EXPECT_EQ(r.result["components"], (json{{"binary_sensor", 3}, {"number", 1}, {"sensor", 5}, {"switch", 1}}))
      << r.output;
}

TEST_F(HomeAssistant, ASwitchTurnsTheOutputOnAndANumberSetsTheAnalogOutput) {
  StartHaGateway();
  const PeerResult on = Peer({"command", "korvane_bench_1_dout_3", "payload_on"});
  ASSERT_EQ(on.status, 0) << on.output;
  EXPECT_TRUE(bench_.digital_output(1, 3));
  EXPECT_EQ(on.result["state"], "1");

  const PeerResult off = Peer({"command", "korvane_bench_1_dout_3", "payload_off"});
  ASSERT_EQ(off.status, 0) << off.output;
  EXPECT_FALSE(bench_.digital_output(1, 3));

  const PeerResult number = Peer({"command", "korvane_bench_1_aout_1", "1234"});
  ASSERT_EQ(number.status, 0) << number.output;
  EXPECT_EQ(bench_.analog_output(1, 1), 1234);

  // The number's range is the module's, not Home Assistant's default 1-100.
  const json configs = Peer({"dump"}).result;
  const json& config = configs["homeassistant/number/korvane_bench/1_aout_1/config"];
  EXPECT_EQ(config["min"], 0);
  EXPECT_EQ(config["max"], 4095);
}

TEST_F(HomeAssistant, DescribedChannelsAnnounceTheirUnitsAndShowAndTakeValuesInThem) {
  module_1_channels_ = R"([[line.module.channel]]
topic = "ain 1"
name = "Boiler temperature"
scale = 0.025
offset = -50
unit = "°C"
device_class = "temperature"
precision = 1
[[line.module.channel]]
topic = "din 1"
invert = true
device_class = "door"
[[line.module.channel]]
topic = "aout 1"
scale = 0.0244140625
unit = "%"
precision = 1
max = 90
[[line.module.channel]]
topic = "dout 3"
invert = true
)";
  bench_.set_digital_input(1, 1, korvane::sim::DigitalSignal::Fixed(true));
  StartHaGateway(false);
  const json configs = Peer({"dump"}).result;
  const json& boiler = configs["homeassistant/sensor/korvane_bench/1_ain_1/config"];
  std::cout << "announced: " << boiler.dump() << "\n";
  EXPECT_EQ(boiler["name"], "Boiler temperature");
  EXPECT_EQ(boiler["unit_of_measurement"], "°C");
  EXPECT_EQ(boiler["device_class"], "temperature");
  EXPECT_EQ(boiler["suggested_display_precision"], 1);
  // 512 counts: 12.8 - 50 °C.
  EXPECT_TRUE(WaitState("korvane_bench_1_ain_1", [](const json& s) { return s["state"] == "-37.2"; }));
  // The contact is closed (1), and normally closed: the door is shut, off.
  EXPECT_TRUE(WaitState("korvane_bench_1_din_1", [](const json& s) { return s["state"] == "0"; }));
  EXPECT_EQ(configs["homeassistant/binary_sensor/korvane_bench/1_din_1/config"]["device_class"], "door");

  // The number in %: 0 to 90 (the counts reach 99.98 %), a step of the precision's decimal.
  const json& valve = configs["homeassistant/number/korvane_bench/1_aout_1/config"];
  EXPECT_EQ(valve["min"], 0);
  EXPECT_EQ(valve["max"], 90);
  EXPECT_EQ(valve["step"], 0.1);
  EXPECT_EQ(valve["unit_of_measurement"], "%");
  const PeerResult set = Peer({"command", "korvane_bench_1_aout_1", "37.5"});
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_EQ(bench_.analog_output(1, 1), 1536);
  // The switch in the plant's sense: on is 0 at the module.
  ASSERT_EQ(Peer({"command", "korvane_bench_1_dout_3", "payload_off"}).status, 0);
  EXPECT_TRUE(bench_.digital_output(1, 3));
  ASSERT_EQ(Peer({"command", "korvane_bench_1_dout_3", "payload_on"}).status, 0);
  EXPECT_FALSE(bench_.digital_output(1, 3));
  // Every config, its device class and units, and every template on the readings in units.
  const PeerResult checked = Peer({"check"});
  EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST_F(HomeAssistant, ASilentModuleIsUnavailableWhileTheGatewayIsUpAndAvailableAgainWhenItAnswers) {
  StartHaGateway();
  const auto available = [](bool want) { return [want](const json& s) { return s["available"] == want; }; };
  EXPECT_TRUE(WaitState("korvane_bench_2_din16", available(true)));

  korvane::sim::Faults silent;
  silent.silent = true;
  bench_.set_module_faults(2, silent);
  EXPECT_TRUE(WaitState("korvane_bench_2_din16", [](const json& s) {
    return s["available"] == false && s["availability"]["korvane/bench/2/status"] == "offline" &&
           s["availability"]["korvane/status"] == "online";
  }));
  // Its neighbour on the line stays available.
  EXPECT_TRUE(WaitState("korvane_bench_1_ain_0", available(true)));

  bench_.set_module_faults(2, {});
  EXPECT_TRUE(
      WaitState("korvane_bench_2_din16", [](const json& s) { return s["available"] == true && s["state"] == "4660"; }));

  // The gateway gone: every entity unavailable, through PREFIX/status.
  ASSERT_TRUE(gateway_->Stop(SIGTERM, 3s).has_value());
  EXPECT_TRUE(WaitState("korvane_bench_1_ain_0", available(false)));
}

TEST_F(HomeAssistant, HomeAssistantsOnlineBringsEveryConfigAgain) {
  StartHaGateway();
  const PeerResult r = Peer({"birth"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.result["configs"], 10) << r.output;
  EXPECT_EQ(r.result["again"], r.result["configs"]) << r.output;
}

TEST_F(HomeAssistant, AModuleDroppedFromTheFileHasItsConfigsEmptiedOnTheNextStart) {
  StartHaGateway(true);
  const json before = Peer({"dump"}).result;
  ASSERT_TRUE(before.contains("homeassistant/sensor/korvane_bench/2_din16/config")) << before.dump();
  ASSERT_EQ(before.size(), 10u);
  ASSERT_TRUE(gateway_->Stop(SIGTERM, 3s).has_value());

  StartHaGateway(false);
  // Once the new list is out, the old configs are gone.
  ASSERT_TRUE(
      WaitRetained("korvane/discovery", [](const std::string& p) { return p.find("2_din16") == std::string::npos; }));
  const json after = Peer({"dump"}).result;
  std::vector<std::string> left;
  for (const auto& [topic, config] : after.items()) left.push_back(topic);
  EXPECT_EQ(left, (std::vector<std::string>{
                      "homeassistant/binary_sensor/korvane/gateway/config",
                      "homeassistant/binary_sensor/korvane_bench/1_din_1/config",
                      "homeassistant/number/korvane_bench/1_aout_1/config",
                      "homeassistant/sensor/korvane_bench/1_ain_0/config",
                      "homeassistant/sensor/korvane_bench/1_ain_1/config",
                      "homeassistant/switch/korvane_bench/1_dout_3/config",
                  }));
}

TEST_F(HomeAssistant, CheckListsEveryEntityItWouldAnnounceAndPublishesNothing) {
  const std::string file = dir_ + "/serve.toml";
  std::ofstream(file) << HaConfig(false);
  Process check({KORVANE_TOOL_PATH, "serve", "--config", file, "--check"}, dir_ + "/check.log");
  ASSERT_EQ(check.Wait(5s), 0) << check.Output();
  const std::string out = check.Output();
  EXPECT_NE(out.find("home assistant discovery under homeassistant: 6 entities\n"), std::string::npos) << out;
  for (const std::string line :
       {"  sensor bench module 1 ain 0: homeassistant/sensor/korvane_bench/1_ain_0/config (unique_id "
        "korvane_bench_1_ain_0)\n",
        "  binary_sensor bench module 1 din 1: homeassistant/binary_sensor/korvane_bench/1_din_1/config (unique_id "
        "korvane_bench_1_din_1)\n",
        "  switch bench module 1 dout 3: homeassistant/switch/korvane_bench/1_dout_3/config (unique_id "
        "korvane_bench_1_dout_3)\n",
        "  number bench module 1 aout 1: homeassistant/number/korvane_bench/1_aout_1/config (unique_id "
        "korvane_bench_1_aout_1)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_TRUE(Peer({"dump"}).result.empty());
}

}  // namespace
}  // namespace korvane::gatewaytest
