// SPDX-License-Identifier: MIT
// The gateway's bridge requests as a broker may deliver them (the input: the
// request's name, the topic level after PREFIX/bridge/request/, up to the
// first zero byte; the payload up to the next; a response topic after it),
// against a configuration of two lines: every request taken names what the
// configuration has (a read: a configured module and a reading operation
// with a channel the core takes; a scan: a range within 0-255; health: a
// line or none); every refusal has a reason; a transaction echoed is a JSON
// string of at most MaxTransactionBytes or a whole number; every answer is
// one JSON object; and a response topic taken is one that may be published
// to and none of the gateway's own but its answers'.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "gateway/bridge_request.h"
#include "gateway/config.h"
#include "gateway/mqtt_client.h"

namespace {

using namespace korvane::cli::serve;

const char* const ConfigText = R"([broker]
prefix = "plant/korvane"

[homeassistant]
discovery = true

[bridge]
requests = true

[[line]]
name = "bench"
device = "/dev/ttyUSB0"

[[line.module]]
address = 1
read = ["ain 0-2 every 250ms"]
outputs = true

[[line.module]]
address = 255
read = ["din16 every 100ms"]

[[line]]
name = "far"
device = "tcp://127.0.0.1:4001"

[[line.module]]
address = 0
outputs = ["aout 0-7"]
)";

const Config& TheConfig() {
  static const Config config = ParseConfig(ConfigText, "bridge.toml");
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t zero = input.find('\0');
  const std::string name = input.substr(0, zero);
  std::string rest = zero == std::string::npos ? std::string() : input.substr(zero + 1);
  const std::size_t second = rest.find('\0');
  const std::string payload = rest.substr(0, second);
  const std::string topic = second == std::string::npos ? std::string() : rest.substr(second + 1);
  const Config& config = TheConfig();

  // The broker's handler refuses longer payloads before they come here.
  if (payload.size() <= MqttClient::MaxSetPayload) {
    const ParsedRequest parsed = ParseRequest(config, name, payload);
    FUZZ_CHECK(parsed.request.has_value() == parsed.error.empty(), "request %d with error \"%s\"",
               parsed.request.has_value(), parsed.error.c_str());
    if (!parsed.transaction.empty()) {
      const nlohmann::json echoed = nlohmann::json::parse(parsed.transaction, nullptr, false);
      FUZZ_CHECK(
          (echoed.is_string() && echoed.get<std::string>().size() <= MaxTransactionBytes) || echoed.is_number_integer(),
          "transaction %s echoed", parsed.transaction.c_str());
    }
    if (parsed.request) {
      const BridgeRequest& request = *parsed.request;
      FUZZ_CHECK(!request.line || *request.line < config.lines.size(), "line %zu", *request.line);
      switch (request.kind) {
        case RequestKind::Health:
          FUZZ_CHECK(name == "health", "%s taken as health", name.c_str());
          break;
        case RequestKind::Reload:
          FUZZ_CHECK(name == "reload", "%s taken as reload", name.c_str());
          break;
        case RequestKind::Scan:
          FUZZ_CHECK(name == "scan" && request.line, "%s taken as a scan", name.c_str());
          FUZZ_CHECK(0 <= request.first && request.first <= request.last && request.last <= 255, "scan %d-%d",
                     request.first, request.last);
          break;
        case RequestKind::Read: {
          FUZZ_CHECK(name == "read" && request.line && request.op != nullptr, "%s taken as a read", name.c_str());
          const LineConfig& line = config.lines[*request.line];
          FUZZ_CHECK(std::any_of(line.modules.begin(), line.modules.end(),
                                 [&](const ModuleConfig& m) { return m.address == request.address; }),
                     "line %s has no module %d", line.name.c_str(), request.address);
          FUZZ_CHECK(request.op->reads(), "%s is no read", std::string(request.op->key).c_str());
          FUZZ_CHECK(request.op->takes_channel == (request.channel >= 0), "%s with channel %d",
                     std::string(request.op->key).c_str(), request.channel);
          FUZZ_CHECK(request.op->refusal({request.address, request.channel, 0.0f, 0}).empty(),
                     "a channel the core refuses: %d", request.channel);
          break;
        }
      }
    }
    const std::string answer = ResponsePayload(parsed.request.has_value(), "", parsed.error, parsed.transaction);
    const nlohmann::json json = nlohmann::json::parse(answer, nullptr, false);
    FUZZ_CHECK(json.is_object() && json.contains("status"), "answer %s", answer.c_str());
  }

  const std::string problem = ResponseTopicProblem(config, topic);
  if (problem.empty()) {
    FUZZ_CHECK(
        !topic.empty() && topic.find_first_of(std::string_view("+#\0", 3)) == std::string::npos && topic.front() != '$',
        "response topic \"%s\" taken", topic.c_str());
    const std::string own = config.broker.prefix + "/";
    FUZZ_CHECK(!topic.starts_with(own) || topic.starts_with(own + "bridge/response/"),
               "response topic \"%s\" is the gateway's", topic.c_str());
    FUZZ_CHECK(topic != config.broker.prefix && topic != config.homeassistant.prefix &&
                   !topic.starts_with(config.homeassistant.prefix + "/"),
               "response topic \"%s\" taken", topic.c_str());
  }
  return 0;
}
