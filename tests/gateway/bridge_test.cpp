// SPDX-License-Identifier: MIT
// korvane serve's topics under PREFIX/bridge against mosquitto and the
// simulator: the retained info; requests asked with paho-mqtt (MQTT 5
// response topic and correlation data, bridge_peer.py) and with
// mosquitto_rr, their transaction echoed; unknown and malformed requests
// answered; a flood rate-limited while the polls go on; a read of a module
// that answers and of one that does not; a scan that finds a module at an
// address the configuration does not name; reads and a scan answered across
// reloads that restart their line.
#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The last line a process printed, as JSON (discarded when it is none).
json LastJson(const std::string& output) {
  std::istringstream lines(output);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  return json::parse(last, nullptr, false);
}

class Bridge : public Gateway {
 protected:
  Bridge() {
    // Module 1 ramps, so that each poll publishes; module 2 answers but the
    // configuration does not name it; nothing answers at 3.
    bench_.set_analog_input(1, 0, sim::Signal::Ramp(0, 4000, 2000));
    bench_.set_analog_input(1, 3, sim::Signal::Fixed(1234));
    lines_ = "[bridge]\nrequests = true\n\n[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
             "\"\ntimeout = 100\n\n"
             "[[line.module]]\naddress = 1\nread = [\"ain 0 every 50ms\"]\n\n"
             "[[line.module]]\naddress = 3\nread = [\"din 0 every 500ms\"]\n";
  }

  bool WaitOk(const std::string& topic) {
    return WaitRetained(
        topic, [](const std::string& p) { return json::parse(p, nullptr, false).value("status", "") == "ok"; });
  }

  // One request through bridge_peer.py: the answer's topic, correlation and payload.
  json Ask(const std::string& name, const std::string& payload, const std::string& response_topic,
           const std::string& correlation, int seconds = 10) {
    Process peer({"/usr/bin/python3", KORVANE_BRIDGE_PEER, "127.0.0.1", std::to_string(port_), "ask",
                  "korvane/bridge/request/" + name, payload, response_topic, correlation, std::to_string(seconds)},
                 dir_ + "/peer.log");
    peer.Wait(std::chrono::seconds(seconds + 20));
    json answer = LastJson(peer.Output());
    if (answer.is_object() && answer.contains("payload")) {
      answer["answer"] = json::parse(answer["payload"].get<std::string>(), nullptr, false);
    }
    return answer;
  }

  // One request through mosquitto_rr; its answer as JSON.
  json Rr(const std::string& name, const std::string& payload, const std::string& response_topic) {
    Process rr({"mosquitto_rr", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/bridge/request/" + name,
                "-e", response_topic, "-m", payload, "-W", "10"},
               dir_ + "/rr.log");
    rr.Wait(20s);
    return LastJson(rr.Output());
  }
};

TEST_F(Bridge, InfoIsRetainedAndNamesWhatRuns) {
  LaunchGateway({"--check"});
  ASSERT_TRUE(gateway_->Wait(10s).has_value());
  EXPECT_NE(gateway_->Output().find("bridge info on korvane/bridge/info; requests on korvane/bridge/request/+"),
            std::string::npos)
      << gateway_->Output();
  StartGateway();
  json info;
  ASSERT_TRUE(WaitRetained("korvane/bridge/info", [&](const std::string& p) {
    info = json::parse(p, nullptr, false);
    return info.is_object();
  })) << gateway_->Output();
  EXPECT_FALSE(info["version"].get<std::string>().empty());
  EXPECT_TRUE(info.contains("started"));
  EXPECT_EQ(info["requests"], true);
  EXPECT_EQ(info["outputs"], false);
  EXPECT_EQ(info["modbus"], false);
  EXPECT_EQ(info["discovery"], false);
  ASSERT_EQ(info["lines"].size(), 1u);
  EXPECT_EQ(info["lines"][0]["device"], bench_.device_path());
  EXPECT_EQ(info["lines"][0]["modules"][1]["address"], 3);
  // A stop leaves the status offline and the info where it is.
  ASSERT_TRUE(gateway_->Stop(SIGTERM, 10s).has_value());
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "offline"; }));
  EXPECT_EQ(Retained("korvane/bridge/info").rfind("1 {", 0), 0u);
}

TEST_F(Bridge, InfoSaysTheWebListenerIsOn) {
  const std::string lines = lines_;
  ASSERT_NE(StartGatewayListening(
                [&](int web) { lines_ = "[web]\nlisten = \"127.0.0.1:" + std::to_string(web) + "\"\n\n" + lines; }),
            0);
  EXPECT_TRUE(WaitRetained("korvane/bridge/info", [](const std::string& p) {
    return json::parse(p, nullptr, false).value("web", false);
  })) << gateway_->Output();
}

TEST_F(Bridge, RequestsAreOffUnlessTheConfigurationTurnsThemOn) {
  lines_.replace(lines_.find("requests = true"), 15, "");
  LaunchGateway({"--check"});
  ASSERT_TRUE(gateway_->Wait(10s).has_value());
  EXPECT_NE(gateway_->Output().find("requests off ([bridge] requests = true turns them on)"), std::string::npos)
      << gateway_->Output();
  StartGateway();
  ASSERT_TRUE(WaitRetained("korvane/bridge/info", [](const std::string& p) {
    return json::parse(p, nullptr, false).value("requests", true) == false;
  }));
  const json answer = Ask("reload", "", "clients/off/answer", "c-off", 2);
  EXPECT_EQ(answer.value("timeout", false), true) << answer;
}

TEST_F(Bridge, EachRequestAnswersOnTheResponseTopicWithItsCorrelationData) {
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/3/din/0", nullptr, "no_reply")) << gateway_->Output();

  const json read = Ask("read", R"({"line": "bench", "address": 1, "op": "ain", "channel": 3, "transaction": "r-1"})",
                        "clients/paho/read", "corr-read");
  std::cout << "read: " << read.value("payload", "") << "\n";
  EXPECT_EQ(read.value("topic", ""), "clients/paho/read") << read;
  EXPECT_EQ(read.value("correlation", ""), "corr-read") << read;
  EXPECT_EQ(read["answer"]["status"], "ok") << read;
  EXPECT_EQ(read["answer"]["transaction"], "r-1");
  EXPECT_EQ(read["answer"]["data"]["value"], 1234);
  EXPECT_EQ(read["answer"]["data"]["channel"], 3);

  // A read of a module that does not answer: an error at once, never sent.
  const auto asked = std::chrono::steady_clock::now();
  const json silent = Ask("read", R"({"line": "bench", "address": 3, "op": "din", "channel": 0, "transaction": 9})",
                          "clients/paho/silent", "corr-silent");
  std::cout << "silent read: " << silent.value("payload", "") << " in "
            << Seconds(std::chrono::steady_clock::now() - asked) << " s\n";
  EXPECT_EQ(silent["answer"]["status"], "error") << silent;
  EXPECT_NE(silent["answer"].value("error", "").find("does not answer"), std::string::npos) << silent;
  EXPECT_EQ(silent["answer"]["transaction"], 9);
  EXPECT_EQ(silent.value("correlation", ""), "corr-silent");

  const json health = Ask("health", R"({"transaction": "h"})", "clients/paho/health", "corr-health");
  std::cout << "health: " << health.value("payload", "") << "\n";
  EXPECT_EQ(health.value("correlation", ""), "corr-health");
  EXPECT_EQ(health["answer"]["transaction"], "h");
  ASSERT_EQ(health["answer"]["status"], "ok") << health;
  const json& bench = health["answer"]["data"]["lines"][0];
  EXPECT_EQ(bench["open"], true);
  EXPECT_EQ(bench["modules"][0]["available"], true) << bench;
  EXPECT_TRUE(bench["modules"][0]["reply_p95_ms"].is_number()) << bench;
  EXPECT_GT(bench["modules"][0]["last_hour"].value("ok", 0), 0) << bench;
  EXPECT_EQ(bench["modules"][1]["available"], false) << bench;
  EXPECT_GT(bench["modules"][1]["last_hour"].value("no_reply", 0), 0) << bench;

  // A reload as SIGHUP: answered, then the info of the configuration read again.
  const std::string before = Retained("korvane/bridge/info");
  const json info = json::parse(before.substr(2), nullptr, false);
  const json reload = Ask("reload", R"({"transaction": "z"})", "clients/paho/reload", "corr-reload");
  EXPECT_EQ(reload.value("correlation", ""), "corr-reload");
  EXPECT_EQ(reload["answer"]["transaction"], "z");
  EXPECT_EQ(reload["answer"]["status"], "ok") << reload;
  ASSERT_TRUE(WaitRetained("korvane/bridge/info", [&](const std::string& p) {
    const json next = json::parse(p, nullptr, false);
    return next.is_object() && next["configured"] != info["configured"];
  })) << gateway_->Output();
  EXPECT_EQ(json::parse(Retained("korvane/bridge/info").substr(2))["started"], info["started"]);
  EXPECT_NE(gateway_->Output().find("reload: 0 modules added, 0 removed, 0 changed, 2 unchanged"), std::string::npos)
      << gateway_->Output();

  // A response topic that is a filter, or one of the gateway's own, is not
  // taken: the answer goes to PREFIX/bridge/response/NAME, saying why.
  Process watch({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/bridge/response/read",
                 "-C", "1", "-W", "15"},
                dir_ + "/watch.log");
  std::this_thread::sleep_for(500ms);
  const json own = Ask("read", R"({"line": "bench", "address": 1, "op": "ain", "channel": 3})",
                       "korvane/bench/1/dout/0/set", "corr-own", 2);
  EXPECT_EQ(own.value("timeout", false), true) << own;
  watch.Wait(15s);
  const json redirected = LastJson(watch.Output());
  EXPECT_EQ(redirected.value("status", ""), "error") << watch.Output();
  EXPECT_NE(redirected.value("error", "").find("one of the gateway's own"), std::string::npos) << redirected;
}

TEST_F(Bridge, MosquittoRrGetsAnswersAndUnknownOrMalformedRequestsAreAnswered) {
  StartGateway();
  const json read =
      Rr("read", R"({"line": "bench", "address": 1, "op": "ain", "channel": 3, "transaction": 41})", "clients/rr/read");
  EXPECT_EQ(read.value("status", ""), "ok") << read;
  EXPECT_EQ(read["transaction"], 41);
  EXPECT_EQ(read["data"]["value"], 1234);

  const struct {
    const char* name;
    const char* payload;
    const char* error;
  } cases[] = {
      {"status", R"({"transaction": "u"})", "unknown request \"status\""},
      {"read", R"({"line": "bench", "transaction": "m"})", "\"address\" is missing"},
      {"health", R"({"line": "bench", "transaction": "m2")", "empty or a JSON object"},
      {"read", R"({"line": "bench", "address": 1, "op": "dout", "channel": 0, "transaction": "w"})", "is not a read"},
      {"health", R"({"transaction": [1, 2]})", "transaction must be"},
  };
  for (const auto& c : cases) {
    const json answer = Rr(c.name, c.payload, "clients/rr/errors");
    EXPECT_EQ(answer.value("status", ""), "error") << c.name << " " << c.payload << ": " << answer;
    EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << answer;
    const json request = json::parse(c.payload, nullptr, false);
    if (request.is_object() && request["transaction"].is_string()) {
      EXPECT_EQ(answer["transaction"], request["transaction"]) << answer;
    } else {
      EXPECT_FALSE(answer.contains("transaction")) << answer;
    }
  }
  // A retained request is refused, not carried out at each connection; its removal is no request.
  Process watch({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t",
                 "korvane/bridge/response/reload", "-C", "2", "-W", "3"},
                dir_ + "/watch.log");
  std::this_thread::sleep_for(500ms);
  Client({"mosquitto_pub", "-t", "korvane/bridge/request/reload", "-m", R"({"transaction": "kept"})", "-r"});
  Client({"mosquitto_pub", "-t", "korvane/bridge/request/reload", "-n", "-r"});
  watch.Wait(10s);
  // The first line: one answer, then nothing ("Timed out").
  const json retained = json::parse(watch.Output().substr(0, watch.Output().find('\n')), nullptr, false);
  EXPECT_NE(retained.value("error", "").find("retained request ignored"), std::string::npos) << watch.Output();
  EXPECT_EQ(retained["transaction"], "kept");
  EXPECT_EQ(watch.Output().find("\"ok\""), std::string::npos) << watch.Output();
  EXPECT_EQ(gateway_->Output().find("reload"), std::string::npos) << gateway_->Output();

  // A request longer than a set may be is refused on its length.
  const json big = Rr("health", "{\"line\": \"" + std::string(300, 'x') + "\"}", "clients/rr/big");
  EXPECT_NE(big.value("error", "").find("at most 256"), std::string::npos) << big;
}

TEST_F(Bridge, AFloodIsRateLimitedWhileThePollsGoOn) {
  StartGateway();
  ASSERT_TRUE(WaitOk("korvane/bench/1/ain/0")) << gateway_->Output();
  // The readings of module 1 during the flood.
  Process readings(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/bench/1/ain/0", "-W", "6"},
      dir_ + "/readings.log");
  std::this_thread::sleep_for(300ms);
  // 1000 requests over some 2 s, 500 a second.
  Process flood({"/usr/bin/python3", KORVANE_BRIDGE_PEER, "127.0.0.1", std::to_string(port_), "flood",
                 "korvane/bridge/request/nosuch", "1000", "korvane/bridge/response/nosuch", "2", "500"},
                dir_ + "/flood.log");
  ASSERT_TRUE(flood.Wait(40s).has_value());
  readings.Wait(20s);
  const json tally = LastJson(flood.Output());
  ASSERT_TRUE(tally.is_object()) << flood.Output();
  std::size_t count = 0;
  for (std::size_t at = readings.Output().find("\"ts\""); at != std::string::npos;
       at = readings.Output().find("\"ts\"", at + 1)) {
    ++count;
  }
  const double send_s = tally["send_s"].get<double>();
  std::cout << "flood: " << tally << "; " << count << " readings of a 50 ms poll in the 6 s around it\n";
  // Taken: the burst, then the rate while they come; each taken one is
  // answered (an unknown request), and of the others one a second.
  const double taken = 20 + 10 * (send_s + 0.5);
  EXPECT_LE(tally["answers"].get<double>(), taken + send_s + 2) << tally;
  EXPECT_GE(tally["answers"].get<double>(), 20 + 10 * send_s * 0.5) << tally;
  EXPECT_GE(tally["rate_limited"].get<int>(), 1) << tally;
  EXPECT_LE(tally["rate_limited"].get<double>(), send_s + 2) << tally;
  // The polls went on: a reading every half second at least, where the
  // poll's interval is 50 ms (bounded loosely: the machine is shared).
  EXPECT_GE(count, 12u) << readings.Output();
  EXPECT_NE(gateway_->Output().find("dropped"), std::string::npos) << gateway_->Output();
}

TEST_F(Bridge, AScanFindsWhatAnswersWhereNoModuleIsConfigured) {
  StartGateway();
  // The scan goes through the line between the polls; a second one waits for none.
  Process first({"/usr/bin/python3", KORVANE_BRIDGE_PEER, "127.0.0.1", std::to_string(port_), "ask",
                 "korvane/bridge/request/scan", R"({"line": "bench", "first": 0, "last": 12, "transaction": "s1"})",
                 "clients/scan/first", "one", "30"},
                dir_ + "/scan1.log");
  std::this_thread::sleep_for(300ms);
  const json second = Ask("scan", R"({"line": "bench", "transaction": "s2"})", "clients/scan/second", "two");
  EXPECT_EQ(second["answer"]["status"], "error") << second;
  EXPECT_NE(second["answer"].value("error", "").find("under way"), std::string::npos) << second;
  EXPECT_EQ(second["answer"]["transaction"], "s2");

  ASSERT_TRUE(first.Wait(60s).has_value());
  json scan = LastJson(first.Output());
  std::cout << "scan: " << scan.value("payload", "") << "\n";
  scan = json::parse(scan.value("payload", ""), nullptr, false);
  ASSERT_EQ(scan.value("status", ""), "ok") << first.Output();
  EXPECT_EQ(scan["transaction"], "s1");
  // 0-12 without the configured 1 and 3.
  EXPECT_EQ(scan["data"]["probed"], 11);
  ASSERT_EQ(scan["data"]["found"].size(), 1u) << scan;
  EXPECT_EQ(scan["data"]["found"][0]["address"], 2);
  // The polls went on meanwhile.
  EXPECT_TRUE(WaitOk("korvane/bench/1/ain/0"));
  // One at a time: once it is done, the next is taken.
  const json again = Ask("scan", R"({"line": "bench", "first": 2, "last": 2})", "clients/scan/again", "three");
  EXPECT_EQ(again["answer"]["status"], "ok") << again;
  EXPECT_EQ(again["answer"]["data"]["found"][0]["address"], 2) << again;

  // A reload that restarts the line (another timeout) cuts a long scan on
  // it short: it is answered, with what it found so far.
  Process cut(
      {"/usr/bin/python3", KORVANE_BRIDGE_PEER, "127.0.0.1", std::to_string(port_), "ask",
       "korvane/bridge/request/scan", R"({"line": "bench", "transaction": "long"})", "clients/scan/long", "four", "30"},
      dir_ + "/scan4.log");
  std::this_thread::sleep_for(1500ms);
  std::string restarted = Config();
  restarted.replace(restarted.find("timeout = 100"), 13, "timeout = 150");
  std::ofstream(dir_ + "/serve.toml") << restarted;
  const auto reloaded = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("reload", "", "clients/scan/reload", "five")["answer"]["status"], "ok");
  ASSERT_TRUE(cut.Wait(30s).has_value());
  const json long_scan = json::parse(LastJson(cut.Output()).value("payload", ""), nullptr, false);
  std::cout << "cut short: " << long_scan << " after " << Seconds(std::chrono::steady_clock::now() - reloaded)
            << " s\n";
  EXPECT_EQ(long_scan.value("status", ""), "error") << cut.Output();
  EXPECT_EQ(long_scan.value("error", ""), "the gateway is stopping") << long_scan;
  EXPECT_EQ(long_scan["transaction"], "long");
  EXPECT_EQ(long_scan["data"]["found"][0]["address"], 2) << long_scan;
}

// Reads asked while SIGHUPs restart their line (another timeout each time):
// each is answered, by the line it reached, with the reading or with the
// refusal of a line that stops; none is lost with the poller that goes.
TEST_F(Bridge, ReadsAcrossReloadsThatRestartTheLineAreAnswered) {
  constexpr int Reloads = 12;
  StartGateway();
  ASSERT_TRUE(WaitOk("korvane/bench/1/ain/0")) << gateway_->Output();
  std::size_t answered = 0;
  for (int i = 1; i <= Reloads; ++i) {
    const std::string transaction = "across-" + std::to_string(i);
    Process read(
        {"/usr/bin/python3", KORVANE_BRIDGE_PEER, "127.0.0.1", std::to_string(port_), "ask",
         "korvane/bridge/request/read",
         R"({"line": "bench", "address": 1, "op": "ain", "channel": 3, "transaction": ")" + transaction + "\"}",
         "clients/across/" + std::to_string(i), transaction, "20"},
        dir_ + "/across.log");
    std::string next = Config();
    next.replace(next.find("timeout = 100"), 13, "timeout = " + std::to_string(100 + i));
    std::ofstream(dir_ + "/serve.toml") << next;
    // The peer takes some hundreds of ms to ask: the reloads fall before,
    // during and after the reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
    ASSERT_TRUE(gateway_->Send(SIGHUP));
    ASSERT_TRUE(read.Wait(40s).has_value()) << "read " << i;
    const json answer = json::parse(LastJson(read.Output()).value("payload", ""), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << "read " << i << " unanswered: " << read.Output();
    EXPECT_EQ(answer["transaction"], transaction);
    if (answer.value("status", "") == "ok") {
      EXPECT_EQ(answer["data"]["value"], 1234) << answer;
      ++answered;
    } else {
      EXPECT_EQ(answer.value("error", ""), "the gateway is stopping") << answer;
    }
  }
  std::cout << "[figure] " << answered << " of " << Reloads << " reads across a reload got their reading\n";
  // The line runs on the last file.
  EXPECT_EQ(Ask("read", R"({"line": "bench", "address": 1, "op": "ain", "channel": 3})", "clients/across/end",
                "end")["answer"]["status"],
            "ok");
}

}  // namespace
}  // namespace korvane::gatewaytest
