// SPDX-License-Identifier: MIT
// korvane serve end to end (gateway_fixture.h): readings, outputs, refused
// sets, silent modules, stopping, the last will, a broker that goes away and a
// bad configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using korvane::sim::Signal;
using nlohmann::json;

// The comparison at the end is between whole maps, so a topic too many fails like a missing one.
// That includes output topics: aout and dout are enabled on bench module 1 but must stay absent,
// as nothing has been set.
TEST_F(Gateway, PublishesEveryReadingRetainedOnItsOwnTopic) {
  StartGateway();
  // Status topics are kept as their plain word, readings as their value, and bridge/info only as
  // whether it has "lines". The 4321 is what the fixture gives the far module, so a mix-up of the
  // two lines would show.
  std::map<std::string, json> expected{
      {"korvane/status", "online"},       {"korvane/bench/1/din16", 4660},      {"korvane/bench/2/din/0", 0},
      {"korvane/bench/2/din/1", 1},       {"korvane/bench/2/dinx/2", 1},        {"korvane/bench/2/din4", 5},
      {"korvane/far/1/ain/0", 4321},      {"korvane/bench/1/status", "online"}, {"korvane/bench/2/status", "online"},
      {"korvane/far/1/status", "online"}, {"korvane/bridge/info", true}};
  for (int c = 0; c < 8; ++c) {
    expected["korvane/bench/1/ain/" + std::to_string(c)] = 512 * c;
    expected["korvane/bench/2/ain/" + std::to_string(c)] = 512 * c;
  }
  // "online" on korvane/status does not mean that the readings are out. The subscriber below
  // listens for one second only, so first wait for the far line and for the last read listed for
  // bench module 2.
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
    // Skipping the blank and then taking the rest of the line keeps a payload with spaces in one
    // piece.
    std::getline(words >> std::ws, payload);
    // The broker sets this flag on messages it had stored when the client subscribed. One
    // published during that second arrives with 0, so an unchanged reading sent again would fail
    // here.
    EXPECT_EQ(retained, "1") << line;
    // The size check comes first because size() - 7 would wrap around on a shorter topic. Status
    // payloads are bare words and must not reach json::parse below.
    if (topic.size() >= 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) {
      got[topic] = payload;
      continue;
    }
    // What the gateway runs, beside the readings (bridge_test.cpp reads it).
    if (topic == "korvane/bridge/info") {
      got[topic] = json::parse(payload).contains("lines");
      continue;
    }
    const json reading = json::parse(payload);
    EXPECT_EQ(reading.value("status", ""), "ok") << line;
    EXPECT_TRUE(reading.contains("ts")) << line;
    got[topic] = reading["value"];
  }
  EXPECT_EQ(got, expected);
}

// `topic` is where the confirmation appears; the command goes to the same topic with "/set" added.
struct SetCase {
  std::string topic;
  std::string payload;
  json confirmed;
};

// Each command goes through the broker to the gateway and on to the simulated module, and comes
// back as a reading. Both halves are checked: the confirmation on the topic and the output in the
// simulator. 2.5 becomes 2 just as 12.5 becomes 12, where rounding halves up would give 3 and 13.
TEST_F(Gateway, SetsAnOutputBetweenPollsAndConfirmsItOnTheTopicWithoutSet) {
  StartGateway();
  // The confirmation is the value the module was sent: 12.5 goes out as 12
  // (half to even). The payload forms of shells and dashboards.
  for (const SetCase& c :
       {SetCase{"korvane/bench/1/aout/2", "47\n", 47}, SetCase{"korvane/bench/1/aout/3", "12.5", 12},
        SetCase{"korvane/bench/1/aout/1", "{\"value\": 2.5}", 2}, SetCase{"korvane/bench/1/dout/18", "1", 1},
        SetCase{"korvane/bench/1/dout/19", "ON", 1}, SetCase{"korvane/bench/1/dout/20", " true ", 1}}) {
    Publish(c.topic + "/set", c.payload);
    EXPECT_TRUE(WaitReading(c.topic, c.confirmed)) << c.topic;
  }
  // Read from the simulator, not from MQTT: a gateway that merely echoed the payload would pass
  // the checks above but not these.
  EXPECT_EQ(bench_.analog_output(1, 2), 47);
  EXPECT_EQ(bench_.analog_output(1, 3), 12);
  EXPECT_EQ(bench_.analog_output(1, 1), 2);
  for (const std::size_t c : {18, 19, 20}) EXPECT_TRUE(bench_.digital_output(1, c)) << c;
}

TEST_F(Gateway, RefusesABadSetOnTheErrorTopicAndSendsNothing) {
  StartGateway();
  struct Case {
    std::string topic, payload, error;
  };
  // The order matters, as refusals are matched to these cases by position. "1e9" and "-1" are
  // valid numbers that fail on range, unlike "47 V". Output 5 is outside the configured aout 0-3,
  // and "01" is not accepted as another spelling of 1.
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
      {"korvane/bench/1/ain/0/set", "1", "ain is an input"},
      {"korvane/bench/1/din16/set", "1", "din16 is an input"},
  };
  const std::string log = dir_ + "/errors.log";
  Process errors({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/error", "-W", "20"},
                 log);
  // Subscribed once a marker comes back.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // What is published before the subscription stands may never reach the subscriber, so the marker
  // is repeated until it is seen. Without this the first refusals could be lost and every later
  // one would be compared with the wrong case.
  while (errors.Output().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    Publish("korvane/error", "ready");
  }
  for (const Case& c : cases) Publish(c.topic, c.payload);
  std::vector<json> refused;
  // The wait ends at most about 15 s after the start, before the subscriber's own limit of 20 s.
  while (refused.size() < cases.size() && std::chrono::steady_clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(50ms);
    // Output() is read again from its beginning on each pass, so the refusals already collected
    // have to go first.
    refused.clear();
    std::istringstream lines(errors.Output());
    for (std::string line; std::getline(lines, line);) {
      // Refusals are JSON objects; this leaves out the "ready" markers on the same topic.
      if (line.rfind("{", 0) == 0) refused.push_back(json::parse(line));
    }
  }
  // Fatal on a mismatch, because the loop below indexes `refused` by the position of the case.
  ASSERT_EQ(refused.size(), cases.size()) << errors.Output();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(refused[i].value("topic", ""), cases[i].topic);
    EXPECT_EQ(refused[i].value("payload", ""), cases[i].payload);
    EXPECT_NE(refused[i].value("error", "").find(cases[i].error), std::string::npos) << refused[i].dump();
  }
  // An error message alone does not prove that nothing was sent, so the outputs of the simulated
  // modules are checked to be untouched.
  for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(bench_.analog_output(1, c), 0);
  for (std::size_t c = 0; c < 32; ++c) {
    EXPECT_FALSE(bench_.digital_output(1, c));
    EXPECT_FALSE(bench_.digital_output(2, c));
  }
}

TEST_F(Gateway, ASilentModulePublishesItsStatusInsteadOfAStaleValueAndComesBack) {
  StartGateway();
  // A good value has to be retained first, or the test would not show that the failure replaces
  // it.
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  const auto is = [](const char* word) { return [word](const std::string& p) { return p == word; }; };
  EXPECT_TRUE(WaitRetained("korvane/bench/2/status", is("online")));
  korvane::sim::Faults silent;
  silent.silent = true;
  bench_.set_module_faults(2, silent);
  // A null value makes WaitReading require that the reading has no "value" key at all, so the old
  // 5 may not stay beside the failed status.
  EXPECT_TRUE(WaitReading("korvane/bench/2/din4", nullptr, "no_reply"));
  EXPECT_TRUE(WaitReading("korvane/bench/2/ain/5", nullptr, "no_reply"));
  EXPECT_TRUE(WaitRetained("korvane/bench/2/status", is("offline")));
  EXPECT_TRUE(WaitRetained("korvane/bench/1/status", is("online")));
  // The other module of the line goes on being read.
  bench_.set_analog_input(1, 4, Signal::Fixed(99));
  // This input read 512 * 4 = 2048 until now, so 99 can only come from a poll made after module 2
  // went silent.
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/4", 99));

  // Default faults mean none: the module answers again, and its readings must return without a
  // restart of the gateway.
  bench_.set_module_faults(2, {});
  EXPECT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  EXPECT_TRUE(WaitReading("korvane/bench/2/ain/5", 2560));
  EXPECT_TRUE(WaitRetained("korvane/bench/2/status", is("online")));
}

TEST_F(Gateway, StopsWithinASecondOnSigtermAndLeavesOffline) {
  StartGateway();
  const auto start = std::chrono::steady_clock::now();
  // The 3 s only bound the wait. The limit under test is the 1 s below, so a slow stop is reported
  // as slow and not as a missing exit status.
  const auto status = gateway_->Stop(SIGTERM, 3s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << gateway_->Output();
  EXPECT_LT(took, 1s);
  // A clean MQTT disconnect makes the broker discard the last will, so after one the gateway must
  // have published "offline" itself.
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "offline"; }));
}

TEST_F(Gateway, TheBrokersLastWillSaysOfflineWhenTheGatewayDies) {
  StartGateway();
  // SIGKILL cannot be caught, so the gateway has no chance to publish anything. The "offline" must
  // come from the will the broker holds, and that will must be retained to be found by a client
  // that subscribes later.
  gateway_->Stop(SIGKILL, 3s);
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "offline"; }));
}

TEST_F(Gateway, PollingGoesOnWhileTheBrokerIsAwayAndTheLatestStateFollowsItBack) {
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  ASSERT_TRUE(broker_->Stop(SIGTERM, 5s));
  // Counted after the broker has gone, so the frames added from here on were polled without it.
  const std::uint64_t frames = bench_.frames_received();
  bench_.set_analog_input(1, 0, Signal::Fixed(777));
  std::this_thread::sleep_for(1500ms);
  // Each read of the bench line is due every 100 ms, so 1.5 s is time for up to 15 rounds; more
  // than 10 new frames show that polling did not stop.
  EXPECT_GT(bench_.frames_received(), frames + 10);

  // The new broker has no retained messages: all of them come from the gateway.
  StartBroker();
  // The gateway was not restarted: StartBroker first tries the port it used before, which is the
  // one in the gateway's configuration. The 777 was set during the outage.
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/0", 777));
  // This value has not changed since before the outage, so the gateway has to send everything
  // again on reconnecting, not only what is new.
  EXPECT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }));
  EXPECT_TRUE(gateway_->running());
  // A broker that stopped closed the connection once and refused the
  // attempts until it was back: the log says a restart, never a take-over.
  const std::string log = gateway_->Output();
  EXPECT_NE(log.find("the broker closed the connection: it stopped or restarted"), std::string::npos) << log;
  EXPECT_NE(log.find("(after refused attempts: the broker had stopped or restarted)"), std::string::npos) << log;
  EXPECT_EQ(log.find("likely takes the client id"), std::string::npos) << log;
}

TEST_F(Gateway, ABadConfigurationNamesTheFileAndLineAndDoesNotStart) {
  const std::string file = dir_ + "/bad.toml";
  const std::string good = Config();
  // `good` ends with the far line, so the module added here belongs to that line. Everything
  // before it is valid, which leaves the misspelt "evry" as the fault to be reported.
  std::ofstream(file) << good << "\n[[line.module]]\naddress = 2\nread = [\"ain 0-7 evry 1s\"]\n";
  Process gateway({KORVANE_TOOL_PATH, "serve", "--config", file}, dir_ + "/bad.log");
  EXPECT_EQ(gateway.Wait(5s), 78);
  // The read of the module added at the end: four lines after the configuration.
  const auto line = std::count(good.begin(), good.end(), '\n') + 4;
  EXPECT_NE(gateway.Output().find(file + ":" + std::to_string(line) + ": "), std::string::npos) << gateway.Output();
  // The broker is running and reachable, so the missing status shows that the gateway gave up
  // before announcing itself.
  EXPECT_EQ(Retained("korvane/status").rfind("1 ", 0), std::string::npos);
}

}  // namespace
}  // namespace korvane::gatewaytest
