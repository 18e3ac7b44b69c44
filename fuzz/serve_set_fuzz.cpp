// SPDX-License-Identifier: MIT
// The gateway's .../set messages, topic and payload as a broker may deliver
// them (the input: the topic up to the first zero byte, the payload after
// it), against one configuration with outputs on, off and in part, and a
// range of its own: every request accepted names an output the configuration
// lists, on the one topic that names it, with a payload of one of the forms
// docs/gateway.md gives (a plain decimal number; where the gateway takes
// them, {"value": V} and, for a digital output, ON/OFF and true/false, with
// white space around) whose value is the request's and in that output's
// range, rounded too; every refusal has a reason.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "gateway/config.h"
#include "gateway/topics.h"

namespace {

using namespace korvane::cli::serve;

const char* const ConfigText = R"([broker]
prefix = "plant/korvane"

[[line]]
name = "bench"
device = "/dev/ttyUSB0"

[[line.module]]
address = 1
read = ["ain 0-2,5 every 250ms"]
outputs = true

[[line.module]]
address = 4
read = ["ain8 every 2s"]
outputs = ["dout 16-17", "aout 3"]
aout_min = -10.5
aout_max = 10

[[line.module]]
address = 255
read = ["din16 every 100ms"]

[[line]]
name = "far"
device = "tcp://127.0.0.1:4001"

[[line.module]]
address = 0
outputs = ["aout 0-7"]
aout_min = 4
aout_max = 4
)";

const Config& TheConfig() {
  static const Config config = ParseConfig(ConfigText, "set.toml");
  return config;
}

// A plain decimal number: an optional '-', digits with an optional '.'
// (at least one digit), an optional exponent.
bool PlainNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view Blank = " \t\r\n";
  const std::size_t first = s.find_first_not_of(Blank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(Blank) - first + 1);
}

double Number(std::string_view s) { return std::strtod(std::string(s).c_str(), nullptr); }

// The value a payload of a documented form stands for; nullopt for any other.
std::optional<double> DocumentedValue(std::string_view payload, bool analog) {
  std::string_view s = Trim(payload);
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    std::string_view inner = Trim(s.substr(1, s.size() - 2));
    if (!inner.starts_with("\"value\"")) return std::nullopt;
    inner = Trim(inner.substr(7));
    if (!inner.starts_with(':')) return std::nullopt;
    const std::string_view v = Trim(inner.substr(1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      const std::string_view quoted = v.substr(1, v.size() - 2);
      if (PlainNumber(quoted)) return Number(quoted);
      if (!analog && (quoted == "ON" || quoted == "OFF")) return quoted == "ON" ? 1 : 0;
      return std::nullopt;
    }
    if (PlainNumber(v)) return Number(v);
    if (!analog && (v == "true" || v == "false")) return v == "true" ? 1 : 0;
    return std::nullopt;
  }
  if (PlainNumber(s)) return Number(s);
  if (!analog) {
    for (const std::string_view word : {"ON", "on", "true"})
      if (s == word) return 1;
    for (const std::string_view word : {"OFF", "off", "false"})
      if (s == word) return 0;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t zero = input.find('\0');
  const std::string topic = input.substr(0, zero);
  const std::string payload = zero == std::string::npos ? std::string() : input.substr(zero + 1);
  const Config& config = TheConfig();

  std::string why;
  const auto request = ParseSet(config, topic, payload, &why);
  if (!request) {
    FUZZ_CHECK(!why.empty(), "refused without a reason");
    return 0;
  }
  FUZZ_CHECK(request->line < config.lines.size(), "line %zu", request->line);
  const LineConfig& line = config.lines[request->line];
  const ModuleConfig* module = nullptr;
  for (const ModuleConfig& m : line.modules) {
    if (m.address == request->address) module = &m;
  }
  FUZZ_CHECK(module != nullptr, "line %s has no module %d", line.name.c_str(), request->address);
  const std::string kind = request->analog ? "aout" : "dout";
  const std::string canonical = config.broker.prefix + "/" + line.name + "/" + std::to_string(request->address) + "/" +
                                kind + "/" + std::to_string(request->channel) + "/set";
  FUZZ_CHECK(topic == canonical, "\"%s\" accepted as %s", topic.c_str(), canonical.c_str());
  const auto& allowed = request->analog ? module->aout_channels : module->dout_channels;
  FUZZ_CHECK(std::find(allowed.begin(), allowed.end(), request->channel) != allowed.end(), "%s %d is not listed",
             kind.c_str(), request->channel);

  const std::optional<double> value = DocumentedValue(payload, request->analog);
  FUZZ_CHECK(value.has_value(), "payload \"%s\" is none of the documented forms", payload.c_str());
  FUZZ_CHECK(std::isfinite(request->value), "value %g", request->value);
  // DAOut sends the value as a float rounded half to even; the request may
  // carry the value given or the value sent.
  const double sent = std::nearbyint(static_cast<double>(static_cast<float>(*value)));
  FUZZ_CHECK(request->value == *value || (request->analog && request->value == sent),
             "payload \"%s\" read as %g, not %g", payload.c_str(), request->value, *value);
  if (request->analog) {
    FUZZ_CHECK(*value >= module->aout_min && *value <= module->aout_max && sent >= module->aout_min &&
                   sent <= module->aout_max,
               "aout value %g (sent %g) outside %g-%g", *value, sent, module->aout_min, module->aout_max);
  } else {
    FUZZ_CHECK(request->value == 0 || request->value == 1, "dout value %g", request->value);
  }
  return 0;
}
