// korvane serve end to end: a real broker (mosquitto) on 127.0.0.1, simulated
// modules behind a pty line and a tcp:// line, the gateway as a process, and the broker's own
// clients (mosquitto_sub, mosquitto_pub) checking what arrives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sim/network_server.h"
#include "sim/simulator.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using korvane::sim::BusConfig;
using korvane::sim::ModuleConfig;
using korvane::sim::NetworkServer;
using korvane::sim::Signal;
using korvane::sim::Simulator;
using nlohmann::json;

BusConfig Modules(std::vector<int> addresses) {
  BusConfig config;
  for (const int address : addresses) config.modules.push_back(ModuleConfig::Default(address));
  return config;
}

class Gateway : public ::testing::Test {
 protected:
  Gateway() : bench_(Modules({1, 2})), far_(Modules({1})) {
    char pattern[] = "/tmp/korvane-gateway.XXXXXX";
    dir_ = mkdtemp(pattern);
    port_ = FreePort();
    // The far line's module 1 reads differently from the bench line's, so a
    // reading published under the wrong line shows.
    far_.set_analog_input(1, 0, Signal::Fixed(4321));
    StartBroker();
    // The far line is a network line: the simulator behind a device server.
    far_server_ = std::make_unique<NetworkServer>(far_.device_path(), "127.0.0.1", 0, NetworkServer::Mode::Raw);
    far_device_ = "tcp://127.0.0.1:" + std::to_string(far_server_->port());
  }
  ~Gateway() override {
    gateway_.reset();
    broker_.reset();
    far_server_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  void StartBroker() {
    const std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    broker_ = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", conf}, dir_ + "/broker.log");
    ASSERT_TRUE(WaitListening(port_, 5s)) << broker_->Output();
  }

  // The configuration: the bench line (pty) with modules 1 and 2, the far line
  // (tcp://) with module 1.
  std::string Config() const {
    return "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
           "\nprefix = \"korvane\"\nkeepalive = 5\n\n"
           "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() + "\"\nbaud = 9600\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\nread = [\"ain 0-7 every 100ms\", \"din16 every 100ms\"]\n"
           "outputs = [\"aout 0-3\", \"dout 0-31\"]\n\n"
           "[[line.module]]\naddress = 2\nread = [\"ain8 every 100ms\", \"din 0-1 every 100ms\", "
           "\"dinx 2 every 100ms\", \"din4 every 100ms\"]\n\n"
           "[[line]]\nname = \"far\"\ndevice = \"" + far_device_ + "\"\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n";
  }

  void StartGateway() {
    const std::string file = dir_ + "/serve.toml";
    std::ofstream(file) << Config();
    gateway_ = std::make_unique<Process>(std::vector<std::string>{KORVANE_TOOL_PATH, "serve", "--config", file},
                                         dir_ + "/gateway.log");
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }))
        << gateway_->Output();
  }

  // Runs one of the broker's clients to its end (bounded).
  std::string Client(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"-h", "127.0.0.1", "-p", std::to_string(port_)});
    Process client(argv, dir_ + "/client.log");
    client.Wait(5s);
    return client.Output();
  }

  // The retained message of `topic`: "RETAIN PAYLOAD", empty when there is none.
  std::string Retained(const std::string& topic) {
    return Client({"mosquitto_sub", "-t", topic, "-C", "1", "-W", "1", "-F", "%r %p"});
  }

  // Waits until the retained payload of `topic` satisfies `ok`; false after 10 s.
  template <class Ok>
  bool WaitRetained(const std::string& topic, Ok ok) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string got = Retained(topic);
      if (got.rfind("1 ", 0) == 0) {
        std::string payload = got.substr(2);
        while (!payload.empty() && payload.back() == '\n') payload.pop_back();
        if (ok(payload)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitReading(const std::string& topic, const json& value, const std::string& status = "ok") {
    return WaitRetained(topic, [&](const std::string& payload) {
      const json reading = json::parse(payload, nullptr, false);
      if (!reading.is_object() || reading.value("status", "") != status || !reading.contains("ts")) return false;
      return value.is_null() ? !reading.contains("value") : reading.value("value", json()) == value;
    });
  }

  void Publish(const std::string& topic, const std::string& payload) {
    Client({"mosquitto_pub", "-t", topic, "-m", payload});
  }

  std::string dir_;
  int port_ = 0;
  Simulator bench_;
  Simulator far_;
  std::string far_device_;
  std::unique_ptr<NetworkServer> far_server_;
  std::unique_ptr<Process> broker_;
  std::unique_ptr<Process> gateway_;
};

TEST_F(Gateway, PublishesEveryReadingRetainedOnItsOwnTopic) {
  StartGateway();
  std::map<std::string, json> expected{{"korvane/status", "online"},
                                       {"korvane/bench/1/din16", 4660},
                                       {"korvane/bench/2/din/0", 0},
                                       {"korvane/bench/2/din/1", 1},
                                       {"korvane/bench/2/dinx/2", 1},
                                       {"korvane/bench/2/din4", 5},
                                       {"korvane/far/1/ain/0", 4321}};
  for (int c = 0; c < 8; ++c) {
    expected["korvane/bench/1/ain/" + std::to_string(c)] = 512 * c;
    expected["korvane/bench/2/ain/" + std::to_string(c)] = 512 * c;
  }
  ASSERT_TRUE(WaitReading("korvane/far/1/ain/0", 4321));
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 5));

  // A new subscriber gets every topic's latest reading, retained, and no other.
  std::map<std::string, json> got;
  std::istringstream lines(Client({"mosquitto_sub", "-t", "korvane/#", "-W", "1", "-F", "%r %t %p"}));
  for (std::string line; std::getline(lines, line);) {
    if (line == "Timed out") continue;  // mosquitto_sub's word for the end of -W
    std::istringstream words(line);
    std::string retained, topic, payload;
    words >> retained >> topic;
    std::getline(words >> std::ws, payload);
    EXPECT_EQ(retained, "1") << line;
    if (topic == "korvane/status") {
      got[topic] = payload;
      continue;
    }
    const json reading = json::parse(payload);
    EXPECT_EQ(reading.value("status", ""), "ok") << line;
    EXPECT_TRUE(reading.contains("ts")) << line;
    got[topic] = reading["value"];
  }
  EXPECT_EQ(got, expected);
}

struct SetCase {
  std::string topic;
  std::string payload;
  json confirmed;
};

TEST_F(Gateway, SetsAnOutputBetweenPollsAndConfirmsItOnTheTopicWithoutSet) {
  StartGateway();
  for (const SetCase& c : {SetCase{"korvane/bench/1/aout/2", "47", 47}, SetCase{"korvane/bench/1/aout/3", "12.5", 12.5},
                           SetCase{"korvane/bench/1/dout/18", "1", 1}}) {
    Publish(c.topic + "/set", c.payload);
    EXPECT_TRUE(WaitReading(c.topic, c.confirmed)) << c.topic;
  }
  EXPECT_EQ(bench_.analog_output(1, 2), 47);
  EXPECT_EQ(bench_.analog_output(1, 3), 12);  // rounded half to even
  EXPECT_TRUE(bench_.digital_output(1, 18));
}

TEST_F(Gateway, RefusesABadSetOnTheErrorTopicAndSendsNothing) {
  StartGateway();
  struct Case {
    std::string topic, payload, error;
  };
  const std::vector<Case> cases{
      {"korvane/bench/1/aout/0/set", "abc", "not a number"},
      {"korvane/bench/1/aout/0/set", "", "not a number"},
      {"korvane/bench/1/aout/0/set", "47 V", "not a number"},
      {"korvane/bench/1/aout/0/set", "1e9", "out of range"},
      {"korvane/bench/1/aout/0/set", "-1", "out of range"},
      {"korvane/bench/1/dout/0/set", "2", "0 or 1"},
      {"korvane/bench/1/aout/5/set", "1", "not an output the configuration lists"},
      {"korvane/bench/1/aout/01/set", "1", "not an output the configuration lists"},
      {"korvane/bench/2/dout/0/set", "1", "outputs of module 2 are off"},
      {"korvane/bench/7/dout/0/set", "1", "no module '7'"},
      {"korvane/nowhere/1/dout/0/set", "1", "no line named 'nowhere'"},
  };
  const std::string log = dir_ + "/errors.log";
  Process errors({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/error", "-W", "20"},
                 log);
  // Subscribed once a marker comes back.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (errors.Output().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    Publish("korvane/error", "ready");
  }
  for (const Case& c : cases) Publish(c.topic, c.payload);
  std::vector<json> refused;
  while (refused.size() < cases.size() && std::chrono::steady_clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(50ms);
    refused.clear();
    std::istringstream lines(errors.Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("{", 0) == 0) refused.push_back(json::parse(line));
    }
  }
  ASSERT_EQ(refused.size(), cases.size()) << errors.Output();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(refused[i].value("topic", ""), cases[i].topic);
    EXPECT_EQ(refused[i].value("payload", ""), cases[i].payload);
    EXPECT_NE(refused[i].value("error", "").find(cases[i].error), std::string::npos) << refused[i].dump();
  }
  for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(bench_.analog_output(1, c), 0);
  for (std::size_t c = 0; c < 32; ++c) {
    EXPECT_FALSE(bench_.digital_output(1, c));
    EXPECT_FALSE(bench_.digital_output(2, c));
  }
}

TEST_F(Gateway, ASilentModulePublishesItsStatusInsteadOfAStaleValueAndComesBack) {
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  korvane::sim::Faults silent;
  silent.silent = true;
  bench_.set_module_faults(2, silent);
  EXPECT_TRUE(WaitReading("korvane/bench/2/din4", nullptr, "no_reply"));
  EXPECT_TRUE(WaitReading("korvane/bench/2/ain/5", nullptr, "no_reply"));
  // The other module of the line goes on being read.
  bench_.set_analog_input(1, 4, Signal::Fixed(99));
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/4", 99));

  bench_.set_module_faults(2, {});
  EXPECT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  EXPECT_TRUE(WaitReading("korvane/bench/2/ain/5", 2560));
}

TEST_F(Gateway, StopsWithinASecondOnSigtermAndLeavesOffline) {
  StartGateway();
  const auto start = std::chrono::steady_clock::now();
  const auto status = gateway_->Stop(SIGTERM, 3s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << gateway_->Output();
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "offline"; }));
}

TEST_F(Gateway, TheBrokersLastWillSaysOfflineWhenTheGatewayDies) {
  StartGateway();
  gateway_->Stop(SIGKILL, 3s);
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "offline"; }));
}

TEST_F(Gateway, PollingGoesOnWhileTheBrokerIsAwayAndTheLatestStateFollowsItBack) {
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  ASSERT_TRUE(broker_->Stop(SIGTERM, 5s));
  const std::uint64_t frames = bench_.frames_received();
  bench_.set_analog_input(1, 0, Signal::Fixed(777));
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(bench_.frames_received(), frames + 10);

  // The new broker has no retained messages: all of them come from the gateway.
  StartBroker();
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/0", 777));
  EXPECT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }));
  EXPECT_TRUE(gateway_->running());
}

TEST_F(Gateway, ABadConfigurationNamesTheFileAndLineAndDoesNotStart) {
  const std::string file = dir_ + "/bad.toml";
  const std::string good = Config();
  std::ofstream(file) << good << "\n[[line.module]]\naddress = 2\nread = [\"ain 0-7 evry 1s\"]\n";
  Process gateway({KORVANE_TOOL_PATH, "serve", "--config", file}, dir_ + "/bad.log");
  EXPECT_EQ(gateway.Wait(5s), 78);
  // The read of the module added at the end: four lines after the configuration.
  const auto line = std::count(good.begin(), good.end(), '\n') + 4;
  EXPECT_NE(gateway.Output().find(file + ":" + std::to_string(line) + ": "), std::string::npos) << gateway.Output();
  EXPECT_EQ(Retained("korvane/status").rfind("1 ", 0), std::string::npos);
}

}  // namespace
}  // namespace korvane::gatewaytest
