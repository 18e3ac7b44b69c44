// SPDX-License-Identifier: MIT
// The counters as Prometheus' text format and /healthz's answer: a rendered
// sample of several lines, modules and statuses that promtool has nothing
// to say about, the histogram's shape, label values escaped, and which
// states make the gateway unhealthy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/version.h"
#include "gateway/config.h"
#include "gateway/health.h"
#include "gateway/metrics.h"
#include "gateway/statistics.h"
#include "korvane/korvane.h"

namespace korvane::cli::serve {
namespace {

using namespace std::chrono_literals;

// Feeds a parsed two-line configuration through Statistics and checks what leaves it as a
// Snapshot, as metrics text and as the health answer. Plant gives the configuration and Sample
// turns it into a Snapshot, which the Metrics and Health tests pass to RenderMetrics or
// CheckHealth; the ChannelSeries tests parse configurations of their own. Lines are addressed by
// index in file order, so plant is 0 and yard is 1, and reordering the TOML would move every
// expected value. The AlertRules tests take yaml blocks out of the documentation instead. Rendered
// text and yaml go to promtool through RunWithInput, so promtool must be on the PATH.
Config Plant() {
  return ParseConfig(
      "[[line]]\nname = \"plant\"\ndevice = \"/dev/ttyUSB0\"\ntimeout = 200\nmodbus = \"127.0.0.1:1502\"\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0-1 every 1s\"]\noutputs = [\"dout 0-3\"]\n"
      "[[line.module]]\naddress = 2\nread = [\"din16 every 1s\"]\n"
      "[[line]]\nname = \"yard\"\ndevice = \"tcp://127.0.0.1:4001\"\n"
      "[[line.module]]\naddress = 7\nread = [\"din 0 every 1s\"]\n",
      "plant.toml");
}

// A gateway's worth of counts: answers, silences, an error reply, a set,
// refusals and Modbus requests, on a clock of the test's own.
Snapshot Sample() {
  // Both clocks are fixed, so the rendered timestamps and sums come out the same on each run. The
  // lambda below captures them by reference: advancing the variables in the loop is what moves
  // time for Statistics.
  auto steady = std::chrono::steady_clock::time_point(100h);
  auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  Statistics stats(Plant(), [&] { return Statistics::Now{steady, wall}; });
  stats.LineOpen(0, true);
  // Closing and opening yard again is what makes its reopen counter 1. Plant is opened once and
  // stays at 0, so a first opening is not a reopen.
  stats.LineOpen(1, false);
  stats.LineOpen(1, true);
  for (int i = 0; i < 5; ++i) {
    // The durations are 3, 4, 5, 6 and 7 ms: a sum of 0.025 s, three of them within the 0.005
    // bucket and all five within 0.01. The expected histogram lines rest on these numbers.
    stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, std::chrono::milliseconds(3 + i));
    // Rounds 0 to 2 are silences and rounds 3 and 4 are error replies. An error reply still counts
    // as an answer: the last one falls at wall second 1800000004, before that round's increment,
    // and this is module 2's expected last-answer time although it never returned ok.
    stats.Exchange(0, 2, korvane::Op::Dig16In, i < 3 ? StatusNoReply : StatusModuleError, 200ms);
    // Five exchanges of 40 ms make the 0.2 busy seconds expected for yard.
    stats.Exchange(1, 7, korvane::Op::DigIn, StatusOk, 40ms);
    steady += 1s;
    wall += 1s;
  }
  stats.Exchange(0, 1, korvane::Op::DigOut, StatusOk, 4ms);
  stats.Availability(0, 1, true);
  // Availability is reported on its own, beside the exchanges. Module 2 stays down in the sample,
  // which the health test uses to see one module up out of two.
  stats.Availability(0, 2, false);
  stats.Availability(1, 7, true);
  stats.Output(0, SetOrigin::Message, {"", StatusOk, 1});
  stats.OutputsRefused(0, SetOrigin::Modbus, 2);
  stats.ModbusClients(0, 3);
  stats.ModbusRequest(0, 0x03, 0);
  stats.ModbusRequest(0, 0x05, 0x0B);
  // A function code outside the named ones, which has to come out under the label "other"; the two
  // requests above cover a plain success and a named exception.
  stats.ModbusRequest(0, 0x2B, 0x01);
  stats.MqttConnected(true);
  for (int i = 0; i < 4; ++i) stats.MqttPublished();
  return stats.Snapshot();
}

// Runs `command` with `input` on its standard input; its output (both
// streams) and exit status.
std::pair<std::string, int> RunWithInput(const std::string& command, const std::string& input) {
  char pattern[] = "/tmp/metrics29-metrics.XXXXXX";
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the shell opens the file. A named stream still open at popen could leave the command reading a
  // short input.
  std::ofstream(pattern) << input;
  // The redirections are appended to the end of the command, so in "cd DIR && promtool ..." they
  // apply to promtool alone.
  FILE* pipe = popen((command + " < " + pattern + " 2>&1").c_str(), "r");
  std::string output;
  char chunk[4096];
  // Reads until fread returns nothing. Output must be drained before pclose, since a command
  // blocked on a full pipe would never exit. If popen failed, the loop is skipped.
  while (pipe != nullptr) {
    const std::size_t n = fread(chunk, 1, sizeof chunk, pipe);
    if (n == 0) break;
    output.append(chunk, n);
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  unlink(pattern);
  // A command that did not exit normally gives -1, as does a failed popen. A shell that cannot
  // find the program exits with 127, so a machine without promtool fails these tests instead of
  // skipping them.
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Matches a whole line, so an expected value of 1 is not satisfied by 10. A newline is needed on
// both sides, which is why callers put one in front of the rendered text: without it the first
// line could never match.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Silence is checked as well as the exit status, so any lint remark fails the test and is shown as
// the message.
TEST(Metrics, PromtoolHasNothingToSayAboutASampleOfSeveralLinesModulesAndStatuses) {
  const std::string text = RenderMetrics(Sample());
  const auto [said, status] = RunWithInput("promtool check metrics", text);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << text;
}

TEST(Metrics, SeriesNamesLabelsAndValues) {
  const std::string text = "\n" + RenderMetrics(Sample());
  // The expected lines follow from the counts in Sample. Several are zeros, such as plant's
  // reopens, module 2's ok answers and the web source: these series have to be present at 0 before
  // anything has happened. Buckets are cumulative, hence 3, 5, 5 and 5 for growing bounds.
  for (const char* line : {
           "korvane_mqtt_connected 1",
           "korvane_mqtt_published_total 4",
           "korvane_line_open{line=\"plant\"} 1",
           "korvane_line_reopens_total{line=\"yard\"} 1",
           "korvane_line_reopens_total{line=\"plant\"} 0",
           "korvane_line_busy_seconds_total{line=\"yard\"} 0.2",
           "korvane_module_up{line=\"plant\",module=\"1\"} 1",
           "korvane_module_up{line=\"plant\",module=\"2\"} 0",
           "korvane_module_last_answer_timestamp_seconds{line=\"plant\",module=\"2\"} 1800000004",
           "korvane_exchanges_total{line=\"plant\",module=\"2\",op=\"din16\",status=\"no_reply\"} 3",
           "korvane_exchanges_total{line=\"plant\",module=\"2\",op=\"din16\",status=\"module_error\"} 2",
           "korvane_exchanges_total{line=\"plant\",module=\"2\",op=\"din16\",status=\"ok\"} 0",
           "korvane_exchanges_total{line=\"plant\",module=\"1\",op=\"dout\",status=\"ok\"} 1",
           "korvane_exchange_duration_seconds_bucket{line=\"plant\",module=\"1\",op=\"ain\",le=\"0.005\"} 3",
           "korvane_exchange_duration_seconds_bucket{line=\"plant\",module=\"1\",op=\"ain\",le=\"0.01\"} 5",
           "korvane_exchange_duration_seconds_bucket{line=\"plant\",module=\"1\",op=\"ain\",le=\"0.2\"} 5",
           "korvane_exchange_duration_seconds_bucket{line=\"plant\",module=\"1\",op=\"ain\",le=\"+Inf\"} 5",
           "korvane_exchange_duration_seconds_sum{line=\"plant\",module=\"1\",op=\"ain\"} 0.025",
           "korvane_exchange_duration_seconds_count{line=\"plant\",module=\"1\",op=\"ain\"} 5",
           "korvane_exchange_duration_seconds_bucket{line=\"yard\",module=\"7\",op=\"din\",le=\"0.5\"} 5",
           "korvane_output_requests_total{line=\"plant\",source=\"mqtt\",result=\"ok\"} 1",
           "korvane_output_requests_total{line=\"plant\",source=\"modbus\",result=\"refused\"} 2",
           "korvane_output_requests_total{line=\"plant\",source=\"web\",result=\"ok\"} 0",
           "korvane_modbus_clients{line=\"plant\"} 3",
           "korvane_modbus_requests_total{line=\"plant\",function=\"read_holding_registers\",exception=\"none\"} 1",
           "korvane_modbus_requests_total{line=\"plant\",function=\"write_single_coil\",exception=\"gateway_target_"
           "failed\"} 1",
           "korvane_modbus_requests_total{line=\"plant\",function=\"other\",exception=\"illegal_function\"} 1",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\nin:" << text;
  }
  EXPECT_TRUE(Has(text, "korvane_build_info{version=\"" + std::string(Version()) + "\"} 1"));
  // The yard line's default timeout (500 ms) is its histogram's last bound;
  // it has no Modbus server, and no status the table lacks is a series.
  EXPECT_FALSE(Has(text, "korvane_exchange_duration_seconds_bucket{line=\"yard\",module=\"7\",op=\"din\",le=\"1\"} 5"));
  // These searches look for a fragment anywhere in the text, not a whole line, so they fail
  // whatever value such a series would carry.
  EXPECT_EQ(text.find("korvane_modbus_clients{line=\"yard\"}"), std::string::npos);
  EXPECT_EQ(text.find("status=\"unknown\""), std::string::npos);
  EXPECT_EQ(text.find("module=\"9\""), std::string::npos);
}

TEST(Metrics, LabelValuesAreEscaped) {
  const struct {
    const char* raw;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"größe °C", "größe °C"},
  };
  // Backslash, double quote and newline each become two characters, so the fifth case grows from
  // three characters to six. UTF-8 text passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.raw), c.written) << c.raw;

  // A name that needs all three still makes a text promtool reads.
  Snapshot s = Sample();
  // The name is changed in the snapshot, not in the TOML, so it reaches RenderMetrics without
  // passing through ParseConfig.
  s.lines[0].name = "pl\"a\\n\nt";
  const std::string text = RenderMetrics(s);
  EXPECT_NE(text.find("korvane_line_open{line=\"pl\\\"a\\\\n\\nt\"} 1\n"), std::string::npos) << text;
  const auto [said, status] = RunWithInput("promtool check metrics", text);
  EXPECT_EQ(status, 0) << said;
}

TEST(Health, HealthyOnlyWithTheBrokerConnectedAndEveryLineOpen) {
  const struct {
    const char* what;
    bool configured, connected, plant_open, yard_open;
    int http;
    std::vector<std::string> problems;
  } cases[] = {
      {"all well", true, true, true, true, 200, {}},
      {"no broker configured", false, false, true, true, 200, {}},
      {"broker away", true, false, true, true, 503, {"the MQTT broker is not connected"}},
      {"a line lost", true, true, true, false, 503, {"line yard (tcp://127.0.0.1:4001) is not open"}},
      {"everything down",
       true,
       false,
       false,
       false,
       503,
       {"the MQTT broker is not connected", "line plant (/dev/ttyUSB0) is not open",
        "line yard (tcp://127.0.0.1:4001) is not open"}},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case, so one case's flags cannot leak into the next. Module 2 is
    // down in all of them, and "all well" still expects 200: a silent module does not make the
    // gateway unhealthy.
    Snapshot s = Sample();
    s.mqtt_configured = c.configured;
    s.mqtt_connected = c.connected;
    s.lines[0].open = c.plant_open;
    s.lines[1].open = c.yard_open;
    const Health health = CheckHealth(s);
    EXPECT_EQ(health.http_status, c.http) << c.what;
    // The vectors are compared in order: the broker's problem comes first, then the lines as the
    // configuration lists them.
    EXPECT_EQ(health.problems, c.problems) << c.what;
    const nlohmann::json body = nlohmann::json::parse(health.body);
    EXPECT_EQ(body["status"], c.http == 200 ? "ok" : "unhealthy") << c.what;
    EXPECT_EQ(body["problems"], nlohmann::json(c.problems)) << c.what;
    // Three answers, not two: an unconfigured broker reads "none" and is no problem, while a
    // configured one that is away gives 503.
    EXPECT_EQ(body["broker"], !c.configured ? "none" : c.connected ? "connected" : "not connected") << c.what;
    EXPECT_EQ(body["lines"][1]["open"], c.yard_open) << c.what;
  }
  // The unaltered sample: plant has modules 1 and 2, and only module 1 was reported available.
  const nlohmann::json body = nlohmann::json::parse(CheckHealth(Sample()).body);
  EXPECT_EQ(body["lines"][0]["modules"], 2);
  EXPECT_EQ(body["lines"][0]["modules_up"], 1);
}

}  // namespace
}  // namespace korvane::cli::serve

namespace korvane::cli::serve {
namespace {

// The yaml block of docs/gateway.md that starts with `first`.
std::string DocBlock(const std::string& first) {
  std::ifstream file(KORVANE_DOCS_DIR "/gateway.md");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that cannot be opened gives an empty text, and so an empty block below.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string open = "```yaml\n" + first;
  const std::size_t at = text.find(open);
  // An empty result stands for "no such block"; both callers assert on it before running promtool.
  if (at == std::string::npos) return "";
  // Skips the eight characters of the opening fence with its newline, so the block begins with
  // `first` itself.
  const std::size_t begin = at + 8;
  // Ends before the closing fence. If there were none, substr would run to the end of the
  // document.
  return text.substr(begin, text.find("```", begin) - begin);
}

// The documented alert rules do what the document says: a module silent
// for a minute fires, one silent for less or on a lost line does not; a
// lost line fires.
TEST(AlertRules, TheDocumentedRulesFireForAModuleDownAMinuteAndALostLine) {
  char pattern[] = "/tmp/metrics29-rules.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string rules = DocBlock("groups:");
  ASSERT_FALSE(rules.empty()) << "no rules block in docs/gateway.md";
  std::ofstream(dir + "/rules.yml") << rules;
  // Samples are 15 s apart, starting at 0. Module 1 on bench goes down at 15 s: at 45 s it has
  // been down for 30 s and must not fire, at 90 s for 75 s and must. Module 1 on far is down from
  // the start but its line is closed, so it must be missing from the 90 s list. An expected list
  // has to match the firing alerts exactly, labels and annotations included.
  std::ofstream(dir + "/rules_test.yml") << R"(rule_files: [rules.yml]
evaluation_interval: 15s
tests:
  - interval: 15s
    input_series:
      - series: 'korvane_module_up{instance="gw:8080",line="bench",module="1"}'
        values: '1 0 0 0 0 0 0 0'
      - series: 'korvane_module_up{instance="gw:8080",line="bench",module="2"}'
        values: '1 1 1 1 1 1 1 1'
      - series: 'korvane_module_up{instance="gw:8080",line="far",module="1"}'
        values: '0 0 0 0 0 0 0 0'
      - series: 'korvane_line_open{instance="gw:8080",line="bench"}'
        values: '1 1 1 1 1 1 1 1'
      - series: 'korvane_line_open{instance="gw:8080",line="far"}'
        values: '0 0 0 0 0 0 0 0'
    alert_rule_test:
      - eval_time: 45s
        alertname: KorvaneModuleDown
        exp_alerts: []
      - eval_time: 90s
        alertname: KorvaneModuleDown
        exp_alerts:
          - exp_labels: {severity: warning, instance: "gw:8080", line: bench, module: "1"}
            exp_annotations:
              summary: "Module 1 on line bench has not answered for a minute"
      - eval_time: 30s
        alertname: KorvaneLineLost
        exp_alerts:
          - exp_labels: {severity: critical, instance: "gw:8080", line: far}
            exp_annotations:
              summary: "Line far of gw:8080 is lost or cannot be opened"
)";
  const auto [checked, check_status] = RunWithInput("cd " + dir + " && promtool check rules rules.yml", "");
  EXPECT_EQ(check_status, 0) << checked;
  // Pins the number of rules in the documented block, so adding or removing one there means
  // changing this text too.
  EXPECT_NE(checked.find("SUCCESS: 2 rules found"), std::string::npos) << checked;
  const auto [tested, test_status] = RunWithInput("cd " + dir + " && promtool test rules rules_test.yml", "");
  EXPECT_EQ(test_status, 0) << tested;
  // The checks above are EXPECTs, which do not return, so the directory is removed even after one
  // of them has failed.
  std::system(("rm -rf " + dir).c_str());
}

// The documented scrape configuration is one Prometheus takes.
TEST(AlertRules, TheDocumentedScrapeConfigurationIsValid) {
  char pattern[] = "/tmp/metrics29-scrape.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string scrape = DocBlock("scrape_configs:");
  ASSERT_FALSE(scrape.empty()) << "no scrape configuration in docs/gateway.md";
  std::ofstream(dir + "/prometheus.yml") << scrape;
  // The full path is given, so no change of directory is needed; the command gets an empty
  // standard input.
  const auto [said, status] = RunWithInput("promtool check config " + dir + "/prometheus.yml", "");
  EXPECT_EQ(status, 0) << said;
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace korvane::cli::serve

namespace korvane::cli::serve {
namespace {

// Channel series only when asked for: the latest good value of each
// configured channel, in units where described, absent while it is not ok.
TEST(ChannelSeries, OnlyWhenAskedEachConfiguredChannelInItsUnits) {
  // The file configures ten channels: eight from ain8, one for the din16 word and one for output
  // 0. Only ain 2 is described, so only it has a name, a unit and a scale.
  const Config config = ParseConfig(
      "[[line]]\nname = \"plant\"\ndevice = \"/dev/null\"\n"
      "[[line.module]]\naddress = 1\nread = [\"ain8 every 1s\", \"din16 every 1s\"]\noutputs = [\"dout 0\"]\n"
      "[[line.module.channel]]\ntopic = \"ain 2\"\nname = \"Boiler \\\"B\\\"\"\nscale = 0.025\noffset = -50\n"
      "unit = \"°C\"\n",
      "plant.toml");
  // The same reading without KeepChannels must leave no trace in the text.
  Statistics without(config);
  without.Reading(0, 1, "ain", 2, StatusOk, 2400);
  EXPECT_EQ(RenderMetrics(without.Snapshot()).find("korvane_channel_value"), std::string::npos);

  Statistics stats(config);
  stats.KeepChannels(config);
  stats.Reading(0, 1, "ain", 2, StatusOk, 2400);  // 2400 * 0.025 - 50 = 10 °C
  stats.Reading(0, 1, "ain", 3, StatusOk, 1234);  // counts
  stats.Reading(0, 1, "ain", 4, StatusOk, 99);    // then a silence: no value
  stats.Reading(0, 1, "ain", 4, StatusNoReply, 0);
  // Channel -1 stands for the whole word and is rendered as an empty channel label.
  stats.Reading(0, 1, "din16", -1, StatusOk, 40961);
  stats.Reading(0, 1, "dout", 0, StatusOk, 1);
  stats.Reading(0, 1, "dout", 5, StatusOk, 1);  // not an output the file enables
  stats.Reading(0, 9, "ain", 0, StatusOk, 1);   // nor a module it names
  stats.Reading(0, 1, "status", -1, StatusOk, 0);
  const Snapshot s = stats.Snapshot();
  // Size counts what is configured, not what was read: most of the ain channels never got a
  // reading, and the readings for output 5, module 9 and "status" added nothing.
  EXPECT_EQ(s.lines[0].channels.size(), 10u) << "eight ain, the word, the output";
  const std::string text = "\n" + RenderMetrics(s);
  for (const char* line : {
           "korvane_channel_value{line=\"plant\",module=\"1\",op=\"ain\",channel=\"2\",name=\"Boiler \\\"B\\\"\","
           "unit=\"°C\"} 10",
           "korvane_channel_value{line=\"plant\",module=\"1\",op=\"ain\",channel=\"3\",name=\"\",unit=\"\"} 1234",
           "korvane_channel_value{line=\"plant\",module=\"1\",op=\"din16\",channel=\"\",name=\"\",unit=\"\"} 40961",
           "korvane_channel_value{line=\"plant\",module=\"1\",op=\"dout\",channel=\"0\",name=\"\",unit=\"\"} 1",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\nin:" << text;
  }
  // Channel 4 had a good value, but the silence after it withdraws the series instead of leaving
  // the old value standing.
  EXPECT_EQ(text.find("channel=\"4\""), std::string::npos);
  EXPECT_EQ(text.find("channel=\"5\""), std::string::npos);
  EXPECT_EQ(text.find("module=\"9\""), std::string::npos);
  // Drops the newline that was added for Has, so promtool gets exactly what was rendered.
  const auto [said, status] = RunWithInput("promtool check metrics", text.substr(1));
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

TEST(ChannelSeries, TheKeyIsTrueOrFalse) {
  const std::string line =
      "[[line]]\nname = \"plant\"\ndevice = \"/dev/null\"\n[[line.module]]\naddress = 1\nread = [\"din 0 every 1s\"]\n";
  const std::string file = line + "[web]\nlisten = \"127.0.0.1:8080\"\nmetrics_channels = ";
  EXPECT_TRUE(ParseConfig(file + "true\n", "w.toml").web.metrics_channels);
  EXPECT_FALSE(ParseConfig(file + "false\n", "w.toml").web.metrics_channels);
  // With the key absent the setting is false, so channel series have to be asked for.
  EXPECT_FALSE(ParseConfig(line + "[web]\nlisten = \"127.0.0.1:8080\"\n", "w.toml").web.metrics_channels);
  try {
    ParseConfig(file + "\"yes\"\n", "w.toml");
    // Reached only if ParseConfig did not throw.
    ADD_FAILURE() << "a string was taken";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), "w.toml:9: web.metrics_channels must be true or false");
  }
}

}  // namespace
}  // namespace korvane::cli::serve
