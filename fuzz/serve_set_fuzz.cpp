// The gateway's .../set messages, topic and payload as a broker may deliver
// them (the input: the topic up to the first zero byte, the payload after
// it), against one configuration with outputs on, off and in part, and a
// range of its own: every request accepted names an output the configuration
// lists, on the one topic that names it, with a payload that is a plain
// decimal number (docs/gateway.md) whose value is in that output's range;
// every refusal has a reason.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>

#include "check.h"
#include "serve.h"
#include "serve_config.h"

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
  FUZZ_CHECK(std::find(allowed.begin(), allowed.end(), request->channel) != allowed.end(),
             "%s %d is not listed", kind.c_str(), request->channel);

  FUZZ_CHECK(PlainNumber(payload), "payload \"%s\" is not a plain number", payload.c_str());
  FUZZ_CHECK(std::isfinite(request->value), "value %g", request->value);
  FUZZ_CHECK(request->value == std::strtod(payload.c_str(), nullptr), "payload \"%s\" read as %g", payload.c_str(),
             request->value);
  if (request->analog) {
    FUZZ_CHECK(request->value >= module->aout_min && request->value <= module->aout_max, "aout value %g outside %g-%g",
               request->value, module->aout_min, module->aout_max);
  } else {
    FUZZ_CHECK(request->value == 0 || request->value == 1, "dout value %g", request->value);
  }
  return 0;
}
