// SPDX-License-Identifier: MIT
// A real Prometheus scrapes the gateway: started here on a loopback port with
// a configuration written here (scraped every second, the documented alert
// rules loaded, its storage in the test's directory), it is asked through
// its HTTP API what it saw: the silent module down and its neighbour up, the
// silent one's no_reply exchanges rising, /healthz and /metrics as served.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gateway_fixture.h"
#include "http_client.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using korvane::testing::Exchange;
using korvane::testing::HttpAnswer;

// The yaml block of docs/gateway.md that starts with `first`.
std::string DocBlock(const std::string& first) {
  std::ifstream file(KORVANE_DOCS_DIR "/gateway.md");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("```yaml\n" + first);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + 8;
  return text.substr(begin, text.find("```", begin) - begin);
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// HTTP/1.0: the answer ends with the connection, never chunked.
HttpAnswer Get(int port, const std::string& target) {
  return Exchange(static_cast<std::uint16_t>(port), "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

class Scraped : public Gateway {
 protected:
  ~Scraped() override {
    if (prometheus_) prometheus_->Stop(SIGTERM, 5s);
  }

  // Prometheus on a free port, scraping the gateway's listener at `target` every second.
  void StartPrometheus(int target) {
    std::ofstream(dir_ + "/rules.yml") << DocBlock("groups:");
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                               "rule_files: [rules.yml]\n"
                                               "scrape_configs:\n  - job_name: korvane\n    static_configs:\n"
                                               "      - targets: [\"127.0.0.1:"
                                            << target << "\"]\n";
    // Another test may take the free port before Prometheus binds it: then take another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      prometheus_port_ = FreePort();
      prometheus_ = std::make_unique<Process>(
          std::vector<std::string>{
              "prometheus", "--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/tsdb",
              "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_), "--log.level=warn"},
          dir_ + "/prometheus.log");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (prometheus_->running() && std::chrono::steady_clock::now() < deadline) {
        if (Get(prometheus_port_, "/-/ready").status == 200) return;
        std::this_thread::sleep_for(100ms);
      }
      prometheus_->Stop(SIGTERM, 5s);
    }
    FAIL() << "Prometheus would not start: " << prometheus_->Output();
  }

  // The answer of an instant query: each series' labels and value.
  nlohmann::json Query(const std::string& promql) {
    const HttpAnswer answer = Get(prometheus_port_, "/api/v1/query?query=" + UrlEncode(promql));
    last_answer_ = answer.body;
    const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
    if (!json.is_object() || json.value("status", "") != "success") return nlohmann::json::array();
    return json["data"]["result"];
  }

  // The value of the series of `promql` whose `module` label is `module`; -1 when there is none.
  double ValueOf(const std::string& promql, const std::string& module) {
    for (const auto& series : Query(promql)) {
      if (series["metric"].value("module", "") == module) return std::stod(series["value"][1].get<std::string>());
    }
    return -1;
  }

  // Waits up to `within` for `ok`, asking again twice a second.
  template <class Ok>
  bool Eventually(Ok ok, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  // Starts the gateway with the bench line (`line_keys` after its device and
  // timeout: its modules, more lines) and [web] on a free port (with
  // `web_keys`); the listener's port once it listens, 0 when it does not.
  int StartServing(const std::string& line_keys, const std::string& web_keys = "") {
    return StartGatewayListening([&](int web) {
      lines_ = "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() + "\"\ntimeout = 100\n" + line_keys +
               "[web]\nlisten = \"127.0.0.1:" + std::to_string(web) + "\"\n" + web_keys;
    });
  }

  std::unique_ptr<Process> prometheus_;
  int prometheus_port_ = 0;
  std::string last_answer_;
};

TEST_F(Scraped, PrometheusSeesTheSilentModuleDownItsNeighbourUpAndItsSilencesRising) {
  // Module 1 answers (the simulator has 1 and 2); module 5 is silent,
  // probed every 2 s at the most.
  const int web = StartServing(
      "probe_max = 2\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n"
      "[[line.module]]\naddress = 5\nread = [\"ain 0 every 100ms\"]\n");
  ASSERT_NE(web, 0) << gateway_->Output();
  const HttpAnswer metrics = Get(web, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.raw;
  EXPECT_NE(metrics.Header("content-type").find("version=0.0.4"), std::string::npos) << metrics.raw;
  EXPECT_NE(metrics.body.find("korvane_module_up{line=\"bench\",module=\"5\"} 0"), std::string::npos) << metrics.body;
  EXPECT_EQ(metrics.body.find("korvane_channel_value"), std::string::npos) << "not asked for";

  StartPrometheus(web);
  ASSERT_TRUE(prometheus_ && prometheus_->running());
  EXPECT_TRUE(
      Eventually([&] { return ValueOf("korvane_module_up", "1") == 1 && ValueOf("korvane_module_up", "5") == 0; }, 30s))
      << last_answer_ << "\n"
      << prometheus_->Output();
  std::printf("korvane_module_up: %s\n", last_answer_.c_str());

  const std::string silences = "korvane_exchanges_total{status=\"no_reply\"}";
  const double first = ValueOf(silences, "5");
  std::printf("%s: %s\n", silences.c_str(), last_answer_.c_str());
  EXPECT_GE(first, 1) << last_answer_;
  double later = first;
  EXPECT_TRUE(Eventually(
      [&] {
    later = ValueOf(silences, "5");
    return later > first;
      },
      20s))
      << last_answer_;
  std::printf("%s, later: %s\n", silences.c_str(), last_answer_.c_str());
  EXPECT_EQ(ValueOf(silences, "1"), 0) << "the neighbour never missed a reply: " << last_answer_;
  EXPECT_EQ(Query("up{job=\"korvane\"}").at(0)["value"][1], "1") << last_answer_;

  // The documented rules are loaded; the line is open, so no line alert.
  const HttpAnswer rules = Get(prometheus_port_, "/api/v1/rules");
  EXPECT_NE(rules.body.find("KorvaneModuleDown"), std::string::npos) << rules.body;
  EXPECT_NE(rules.body.find("KorvaneLineLost"), std::string::npos) << rules.body;
  EXPECT_TRUE(Query("ALERTS{alertname=\"KorvaneLineLost\"}").empty()) << last_answer_;
}

TEST_F(Scraped, HealthzSaysWhatIsWrong) {
  // The bench line opens; the missing one cannot.
  const int web = StartServing(
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n"
      "[[line]]\nname = \"gone\"\ndevice = \"" +
      dir_ +
      "/no-such-device\"\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n");
  ASSERT_NE(web, 0) << gateway_->Output();
  const nlohmann::json expected = nlohmann::json::array({"line gone (" + dir_ + "/no-such-device) is not open"});
  HttpAnswer health;
  nlohmann::json body;
  // Until the bench line's first open, it is named too.
  EXPECT_TRUE(Eventually(
      [&] {
    health = Get(web, "/healthz");
    body = nlohmann::json::parse(health.body, nullptr, false);
    return body.is_object() && body["problems"] == expected;
      },
      10s))
      << health.raw;
  EXPECT_EQ(health.status, 503) << health.raw;
  EXPECT_EQ(body["status"], "unhealthy");
  EXPECT_EQ(body["broker"], "connected");
  EXPECT_EQ(body["lines"][0]["open"], true);
}

TEST_F(Scraped, ChannelValuesAreSeriesWhenAskedFor) {
  const int web = StartServing(
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n"
      "[[line.module.channel]]\ntopic = \"ain 0\"\nname = \"Tank\"\nscale = 0.5\nunit = \"l\"\n",
      "metrics_channels = true\n");
  ASSERT_NE(web, 0) << gateway_->Output();
  const std::string series =
      "korvane_channel_value{line=\"bench\",module=\"1\",op=\"ain\",channel=\"0\",name=\"Tank\","
      "unit=\"l\"} ";
  HttpAnswer metrics;
  EXPECT_TRUE(Eventually(
      [&] {
    metrics = Get(web, "/metrics");
    return metrics.body.find(series) != std::string::npos;
      },
      10s))
      << metrics.raw;
}

// A reload that removes a module removes its series; the one that stays
// keeps its counts.
TEST_F(Scraped, AReloadTakesARemovedModulesSeriesAway) {
  const std::string one = "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n";
  const int web = StartServing(one + "[[line.module]]\naddress = 5\nread = [\"ain 0 every 100ms\"]\n");
  ASSERT_NE(web, 0) << gateway_->Output();
  const std::string kept = "korvane_exchanges_total{line=\"bench\",module=\"1\",op=\"ain\",status=\"ok\"} ";
  HttpAnswer metrics;
  ASSERT_TRUE(Eventually(
      [&] {
    metrics = Get(web, "/metrics");
    return metrics.body.find("module=\"5\"") != std::string::npos &&
           metrics.body.find(kept + "0\n") == std::string::npos;
      },
      10s))
      << metrics.body;
  // The same file without module 5, then SIGHUP.
  const std::string before = lines_;
  lines_.replace(lines_.find("[[line.module]]\naddress = 5"),
                 std::string("[[line.module]]\naddress = 5\nread = [\"ain 0 every 100ms\"]\n").size(), "");
  ASSERT_NE(lines_, before);
  std::ofstream(dir_ + "/serve.toml") << Config();
  ASSERT_TRUE(gateway_->Send(SIGHUP));
  EXPECT_TRUE(Eventually(
      [&] {
    metrics = Get(web, "/metrics");
    return metrics.status == 200 && metrics.body.find("module=\"5\"") == std::string::npos;
      },
      10s))
      << metrics.body << gateway_->Output();
  EXPECT_NE(metrics.body.find(kept), std::string::npos);
  EXPECT_EQ(metrics.body.find(kept + "0\n"), std::string::npos) << "module 1 kept its counts";
}

// A line a reload adds is counted and shown at once: its series in
// /metrics, its modules on the page, while the line that was there keeps
// its counts.
TEST_F(Scraped, AReloadAddsALinesSeriesAndItsPlaceOnThePage) {
  const int web = StartServing("[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n");
  ASSERT_NE(web, 0) << gateway_->Output();
  const std::string kept = "korvane_exchanges_total{line=\"bench\",module=\"1\",op=\"ain\",status=\"ok\"} ";
  HttpAnswer metrics;
  ASSERT_TRUE(Eventually(
      [&] {
    metrics = Get(web, "/metrics");
    return metrics.body.find(kept) != std::string::npos && metrics.body.find(kept + "0\n") == std::string::npos;
      },
      10s))
      << metrics.body;
  ASSERT_EQ(metrics.body.find("line=\"far\""), std::string::npos);
  lines_.insert(lines_.find("[web]"), "[[line]]\nname = \"far\"\ndevice = \"" + far_device_ +
                                          "\"\ntimeout = 100\n[[line.module]]\naddress = 1\n"
                                          "read = [\"ain 0 every 100ms\"]\n");
  std::ofstream(dir_ + "/serve.toml") << Config();
  ASSERT_TRUE(gateway_->Send(SIGHUP));
  EXPECT_TRUE(Eventually(
      [&] {
    metrics = Get(web, "/metrics");
    return metrics.body.find("korvane_module_up{line=\"far\",module=\"1\"} 1") != std::string::npos;
      },
      10s))
      << metrics.body << gateway_->Output();
  EXPECT_NE(metrics.body.find(kept), std::string::npos);
  EXPECT_EQ(metrics.body.find(kept + "0\n"), std::string::npos) << "bench kept its counts";

  // The page's state: the added line with its module, online, its channel read.
  nlohmann::json far;
  EXPECT_TRUE(Eventually(
      [&] {
    const nlohmann::json state = nlohmann::json::parse(Get(web, "/api/state").body, nullptr, false);
    if (!state.is_object()) return false;
    for (const auto& line : state["lines"]) {
      if (line.value("name", "") == "far") far = line;
    }
    return far.is_object() && far["modules"].size() == 1 && far["modules"][0].value("availability", "") == "online" &&
           far["modules"][0]["channels"][0]["status"].is_string();
      },
      10s))
      << far.dump() << gateway_->Output();
  ASSERT_TRUE(far.is_object());
  EXPECT_EQ(far["modules"][0]["address"], 1);
  EXPECT_EQ(far["modules"][0]["channels"][0]["id"], "far/1/ain/0");
}

}  // namespace
}  // namespace korvane::gatewaytest
