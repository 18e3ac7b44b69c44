// SPDX-License-Identifier: MIT
// The words of PREFIX/bridge in-process: [bridge] in the configuration, what
// a request asks for (or why it is refused, with its transaction echoed when
// it has a good one), the answer's JSON, which response topics an answer may
// take, the bound of the info, and the rate limit on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/bridge_request.h"
#include "gateway/config.h"
#include "gateway/statistics.h"
#include "korvane/korvane.h"

namespace korvane::cli::serve {
namespace {

const std::string Lines = R"(
[[line]]
name = "bench"
device = "/dev/ttyUSB0"

[[line.module]]
address = 1
read = ["ain 0-2 every 250ms"]
outputs = true

[[line.module]]
address = 7
read = ["din16 every 100ms"]

[[line]]
name = "far"
device = "tcp://user:secret@127.0.0.1:4001"
modbus = "127.0.0.1:1502"

[[line.module]]
address = 0
read = ["din 0 every 1s"]
)";

Config Parse(const std::string& head) {
  return ParseConfig(head + "[broker]\nprefix = \"plant/korvane\"\n" + Lines, "bridge.toml");
}

TEST(BridgeConfig, RequestsAreOffUnlessAsked) {
  EXPECT_FALSE(Parse("").bridge.requests);
  EXPECT_FALSE(Parse("[bridge]\n").bridge.requests);
  EXPECT_TRUE(Parse("[bridge]\nrequests = true\n").bridge.requests);
}

TEST(BridgeConfig, BadSectionsNameTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[bridge]\nrequests = \"yes\"\n", "bridge.toml:2: bridge.requests must be true or false"},
      {"[bridge]\nrequest = true\n", "bridge.toml:2: unknown key 'request' in [bridge]"},
      {"bridge = 1\n", "bridge.toml:1: bridge must be a table: [bridge]"},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.text);
      ADD_FAILURE() << c.text << " accepted";
    } catch (const ConfigError& error) {
      EXPECT_EQ(std::string(error.what()), c.error) << c.text;
    }
  }
}

class Requests : public ::testing::Test {
 protected:
  const Config config_ = Parse("[bridge]\nrequests = true\n");
};

TEST_F(Requests, WhatEachAsksFor) {
  const ParsedRequest health = ParseRequest(config_, "health", "");
  ASSERT_TRUE(health.request) << health.error;
  EXPECT_EQ(health.request->kind, RequestKind::Health);
  EXPECT_FALSE(health.request->line);

  const ParsedRequest one = ParseRequest(config_, "health", R"({"line": "far", "transaction": 7})");
  ASSERT_TRUE(one.request) << one.error;
  EXPECT_EQ(one.request->line, 1u);
  EXPECT_EQ(one.transaction, "7");

  const ParsedRequest read =
      ParseRequest(config_, "read", R"({"line": "bench", "address": 1, "op": "ain", "channel": 3})");
  ASSERT_TRUE(read.request) << read.error;
  EXPECT_EQ(read.request->kind, RequestKind::Read);
  EXPECT_EQ(read.request->line, 0u);
  EXPECT_EQ(read.request->address, 1);
  EXPECT_EQ(read.request->op->key, "ain");
  EXPECT_EQ(read.request->channel, 3);

  const ParsedRequest whole = ParseRequest(config_, "read", R"({"line": "bench", "address": 7, "op": "ain8"})");
  ASSERT_TRUE(whole.request) << whole.error;
  EXPECT_EQ(whole.request->channel, -1);

  const ParsedRequest scan = ParseRequest(config_, "scan", R"({"line": "far", "first": 2, "last": 9})");
  ASSERT_TRUE(scan.request) << scan.error;
  EXPECT_EQ(scan.request->first, 2);
  EXPECT_EQ(scan.request->last, 9);
  const ParsedRequest all = ParseRequest(config_, "scan", R"({"line": "far"})");
  ASSERT_TRUE(all.request) << all.error;
  EXPECT_EQ(all.request->first, 0);
  EXPECT_EQ(all.request->last, 255);

  const ParsedRequest reload = ParseRequest(config_, "reload", "  \n");
  ASSERT_TRUE(reload.request) << reload.error;
  EXPECT_EQ(reload.request->kind, RequestKind::Reload);
}

TEST_F(Requests, RefusalsSayWhy) {
  const struct {
    const char* name;
    const char* payload;
    const char* error;  // a part of it
  } cases[] = {
      {"status", "", "unknown request \"status\"; the gateway answers health, read, scan, reload"},
      {"health", "[1]", "empty or a JSON object"},
      {"health", "{\"line\": ", "empty or a JSON object"},
      {"health", "{\"line\": \"nowhere\"}", "no line is named \"nowhere\""},
      {"health", "{\"lines\": \"bench\"}", "health takes no key \"lines\""},
      {"reload", "{\"now\": true}", "reload takes no key \"now\""},
      {"read", "{\"address\": 1, \"op\": \"ain\", \"channel\": 0}", "\"line\" is missing"},
      {"read", "{\"line\": \"bench\", \"op\": \"ain\", \"channel\": 0}", "\"address\" is missing"},
      {"read", "{\"line\": \"bench\", \"address\": 256, \"op\": \"ain\"}", "from 0 to 255"},
      {"read", "{\"line\": \"bench\", \"address\": 1.5, \"op\": \"ain\"}", "whole number"},
      {"read", "{\"line\": \"bench\", \"address\": 2, \"op\": \"ain\", \"channel\": 0}", "has no module 2"},
      {"read", "{\"line\": \"bench\", \"address\": 1, \"channel\": 0}", "\"op\" is missing"},
      {"read", "{\"line\": \"bench\", \"address\": 1, \"op\": \"dout\", \"channel\": 0}", "is not a read"},
      {"read", "{\"line\": \"bench\", \"address\": 1, \"op\": \"aout\", \"channel\": 0}", "is not a read"},
      {"read", "{\"line\": \"bench\", \"address\": 1, \"op\": \"ain\"}", "\"channel\" is missing"},
      {"read", "{\"line\": \"bench\", \"address\": 1, \"op\": \"ain\", \"channel\": 300}", "from 0 to 255"},
      {"read", "{\"line\": \"bench\", \"address\": 1, \"op\": \"din16\", \"channel\": 0}", "takes no \"channel\""},
      {"read", "{\"line\": \"bench\", \"address\": 1, \"op\": \"ain\", \"channel\": 0, \"value\": 5}", "no key"},
      {"scan", "{}", "\"line\" is missing"},
      {"scan", "{\"line\": \"bench\", \"first\": 9, \"last\": 2}", "\"first\" is above \"last\""},
      {"scan", "{\"line\": \"bench\", \"last\": -1}", "from 0 to 255"},
  };
  for (const auto& c : cases) {
    const ParsedRequest parsed = ParseRequest(config_, c.name, c.payload);
    EXPECT_FALSE(parsed.request) << c.name << " " << c.payload;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.name << " " << c.payload << ": " << parsed.error;
  }
}

TEST_F(Requests, TheTransactionIsEchoedWhenItIsSmall) {
  const std::string long_text(MaxTransactionBytes + 1, 'x');
  const std::string just_text(MaxTransactionBytes, 'x');
  const struct {
    std::string transaction;  // as the request has it
    std::string echoed;       // empty: refused
  } cases[] = {
      {"\"abc\"", "\"abc\""},
      {"42", "42"},
      {"-17", "-17"},
      {"-1.5", ""},
      {"\"a\\\"b\\u0001\"", "\"a\\\"b\\u0001\""},
      {"\"" + just_text + "\"", "\"" + just_text + "\""},
      {"\"" + long_text + "\"", ""},
      {"1" + std::string(MaxTransactionBytes, '0'), ""},
      {"null", ""},
      {"true", ""},
      {"[1]", ""},
      {"{\"a\": 1}", ""},
  };
  for (const auto& c : cases) {
    // An unknown request still echoes a good transaction, and a bad one is
    // the first thing said.
    for (const char* name : {"health", "nosuch"}) {
      const ParsedRequest parsed = ParseRequest(config_, name, "{\"transaction\": " + c.transaction + "}");
      EXPECT_EQ(parsed.transaction, c.echoed) << name << " " << c.transaction;
      if (c.echoed.empty()) {
        EXPECT_FALSE(parsed.request);
        EXPECT_NE(parsed.error.find("transaction must be a string"), std::string::npos) << parsed.error;
      }
    }
  }
}

TEST(BridgeAnswer, ItsShape) {
  EXPECT_EQ(ResponsePayload(true, "{\"a\":1}", "", "\"t1\""), R"({"status":"ok","data":{"a":1},"transaction":"t1"})");
  EXPECT_EQ(ResponsePayload(true, "", "", ""), R"({"status":"ok"})");
  EXPECT_EQ(ResponsePayload(false, "", "no \"line\"", "3"),
            R"({"status":"error","error":"no \"line\"","transaction":3})");
  const auto json = nlohmann::json::parse(ResponsePayload(false, "{\"line\":\"bench\"}", "no_reply: x", ""));
  EXPECT_EQ(json["status"], "error");
  EXPECT_EQ(json["data"]["line"], "bench");
  EXPECT_FALSE(json.contains("transaction"));
}

TEST(BridgeAnswer, WhichResponseTopicsAnAnswerTakes) {
  const Config config = ParseConfig(
      "[broker]\nprefix = \"plant/korvane\"\n[homeassistant]\ndiscovery = true\n[bridge]\nrequests = true\n" + Lines,
      "bridge.toml");
  const struct {
    const char* topic;
    bool taken;
  } cases[] = {
      {"clients/me/answers", true},
      {"plant/korvane/bridge/response/mine", true},
      {"plant/korvane/bridge/response/a/b", true},
      {"plant/korvaneX/y", true},
      {"", false},
      {"clients/+/answers", false},
      {"clients/#", false},
      {"$SYS/broker", false},
      {"plant/korvane/bench/1/dout/0/set", false},
      {"plant/korvane/status", false},
      {"plant/korvane/bridge/info", false},
      {"plant/korvane/bridge/response/", false},
      {"plant/korvane", false},
      {"homeassistant/switch/x/config", false},
      {"homeassistant", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResponseTopicProblem(config, c.topic).empty(), c.taken) << "\"" << c.topic << "\"";
  }
  EXPECT_FALSE(ResponseTopicProblem(config, std::string("a\0b", 3)).empty());
}

TEST(BridgeInfo, WhatRunsWithoutSecrets) {
  const Config config = Parse("[homeassistant]\ndiscovery = true\n");
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  const auto info = nlohmann::json::parse(BridgeInfo(config, started, started + std::chrono::hours(1), false));
  EXPECT_FALSE(info["version"].get<std::string>().empty());
  EXPECT_EQ(info["started"].get<std::string>().substr(0, 19), "2026-01-01T00:00:00");
  EXPECT_EQ(info["configured"].get<std::string>().substr(0, 19), "2026-01-01T01:00:00");
  EXPECT_EQ(info["outputs"], true);
  EXPECT_EQ(info["modbus"], true);
  EXPECT_EQ(info["discovery"], true);
  EXPECT_EQ(info["requests"], false);
  EXPECT_EQ(info["web"], false);
  ASSERT_EQ(info["lines"].size(), 2u);
  EXPECT_EQ(info["lines"][0]["name"], "bench");
  EXPECT_EQ(info["lines"][0]["modules"][0]["address"], 1);
  EXPECT_EQ(info["lines"][0]["modules"][0]["reads"][2], "ain 2 every 250ms");
  EXPECT_EQ(info["lines"][0]["modules"][1]["outputs"], false);
  // A URL's user information is not the broker's to know.
  EXPECT_EQ(info["lines"][1]["device"], "tcp://***@127.0.0.1:4001");
  EXPECT_FALSE(info.contains("abridged"));
}

TEST(BridgeInfo, ALargeConfigurationIsAbridgedWithinItsBound) {
  std::string text = "[broker]\n";
  for (int l = 0; l < 64; ++l) {
    text += "[[line]]\nname = \"line" + std::to_string(l) + "\"\ndevice = \"/dev/" + std::string(800, 'd') + "\"\n";
    for (int m = 0; m < 128; ++m) {
      text += "[[line.module]]\naddress = " + std::to_string(m) + "\nread = [\"din16 every 1s\"]\n";
    }
  }
  const Config config = ParseConfig(text, "big.toml");
  const std::string info =
      BridgeInfo(config, std::chrono::system_clock::now(), std::chrono::system_clock::now(), false);
  EXPECT_LE(info.size(), MaxInfoBytes);
  const auto json = nlohmann::json::parse(info);
  EXPECT_EQ(json["abridged"], true);
  EXPECT_EQ(json["lines"].size(), 64u);
  EXPECT_EQ(json["lines"][63]["module_count"], 128);
  // Between the two: each module's address alone.
  const Config fewer = ParseConfig(text.substr(0, text.find("[[line]]\nname = \"line8\"")), "fewer.toml");
  const auto addresses = nlohmann::json::parse(BridgeInfo(fewer, {}, {}, false));
  EXPECT_EQ(addresses["abridged"], true);
  EXPECT_EQ(addresses["lines"][7]["modules"][127], 127);
}

TEST(BridgeHealth, EachModuleFromTheCounters) {
  const Config config = Parse("");
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  Statistics::Now now{std::chrono::steady_clock::time_point(std::chrono::hours(100)), wall};
  Statistics statistics(config, [&now] { return now; });
  statistics.LineOpen(0, true);
  statistics.Availability(0, 1, true);
  // Module 1: 9 replies of 10 ms and one of 80 ms, then a silence; module 7 never answers.
  for (int i = 0; i < 9; ++i) {
    statistics.Exchange(0, 1, korvane::Op::ADIn, StatusOk, std::chrono::milliseconds(10));
  }
  statistics.Exchange(0, 1, korvane::Op::ADIn, StatusOk, std::chrono::milliseconds(80));
  now.wall += std::chrono::seconds(2);
  statistics.Exchange(0, 1, korvane::Op::ADIn, StatusNoReply, std::chrono::milliseconds(250));
  statistics.Exchange(0, 7, korvane::Op::Dig16In, StatusNoReply, std::chrono::milliseconds(250));
  statistics.Availability(0, 7, false);
  statistics.LineOpen(1, false);

  const auto health = nlohmann::json::parse(HealthData(statistics.Snapshot(), std::nullopt));
  ASSERT_EQ(health["lines"].size(), 2u);
  const auto& bench = health["lines"][0];
  EXPECT_EQ(bench["name"], "bench");
  EXPECT_EQ(bench["open"], true);
  EXPECT_EQ(health["lines"][1]["open"], false);
  EXPECT_EQ(health["lines"][1]["device"], "tcp://***@127.0.0.1:4001");
  const auto& one = bench["modules"][0];
  EXPECT_EQ(one["address"], 1);
  EXPECT_EQ(one["available"], true);
  EXPECT_EQ(one["last_answer"].get<std::string>().substr(0, 19), "2026-01-01T00:00:00");
  EXPECT_EQ(one["last_hour"]["ok"], 10);
  EXPECT_EQ(one["last_hour"]["no_reply"], 1);
  EXPECT_EQ(one["since_start"]["ok"], 10);
  // The p95 of the ten replies is the slow one's, within the counters' 10 %.
  EXPECT_NEAR(one["reply_median_ms"].get<double>(), 10, 1.5);
  EXPECT_NEAR(one["reply_p95_ms"].get<double>(), 80, 9);
  const auto& seven = bench["modules"][1];
  EXPECT_EQ(seven["available"], false);
  EXPECT_TRUE(seven["last_answer"].is_null());
  EXPECT_TRUE(seven["reply_p95_ms"].is_null());
  EXPECT_EQ(seven["last_hour"]["no_reply"], 1);
  EXPECT_FALSE(seven["last_hour"].contains("ok"));

  const auto far = nlohmann::json::parse(HealthData(statistics.Snapshot(), 1));
  ASSERT_EQ(far["lines"].size(), 1u);
  EXPECT_EQ(far["lines"][0]["name"], "far");
}

TEST(BridgeRateLimit, ABurstThenTheRate) {
  using std::chrono::milliseconds;
  RateLimit limit(10, 20);
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += limit.Take(t0) ? 1 : 0;
  EXPECT_EQ(taken, 20);
  // 10 a second from then on: one each 100 ms, none in between.
  EXPECT_FALSE(limit.Take(t0 + milliseconds(50)));
  EXPECT_TRUE(limit.Take(t0 + milliseconds(101)));
  EXPECT_FALSE(limit.Take(t0 + milliseconds(150)));
  taken = 0;
  for (int ms = 200; ms <= 10200; ms += 10) taken += limit.Take(t0 + milliseconds(ms)) ? 1 : 0;
  EXPECT_GE(taken, 99);
  EXPECT_LE(taken, 101);
  // Quiet for a long time: a burst again, no more.
  taken = 0;
  for (int i = 0; i < 100; ++i) taken += limit.Take(t0 + std::chrono::hours(1)) ? 1 : 0;
  EXPECT_EQ(taken, 20);
  // A clock that steps back gives nothing extra.
  EXPECT_FALSE(limit.Take(t0));
}

}  // namespace
}  // namespace korvane::cli::serve
