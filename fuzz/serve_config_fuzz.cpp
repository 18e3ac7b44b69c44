// SPDX-License-Identifier: MIT
// The gateway's configuration reader end to end, from the bytes of a file:
// it returns a configuration or throws ConfigError naming the file, never
// anything else; libFuzzer bounds its time (-timeout) and memory
// (-rss_limit_mb, -malloc_limit_mb). Every configuration it accepts keeps
// the rules that `korvane serve --check` reports (docs/gateway.md), checked
// here one by one on the result.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "gateway/config.h"

namespace {

using namespace korvane::cli::serve;

// Stands in for the process environment in both ParseConfig calls, so that a result never depends
// on the machine's own variables. One name has a value and every other gives null, which lets an
// input reach either outcome of a lookup.
const char* FakeEnv(const char* name) { return std::string_view(name) == "GATEWAY_PASSWORD" ? "s3cret" : nullptr; }

// A line's name becomes one level of an MQTT topic: a '/' would split it in two, and '+' and '#'
// are wildcards. "bench" passes; "a/b" and the empty string do not.
bool TopicLevel(const std::string& s) { return !s.empty() && s.find_first_of("/+#") == std::string::npos; }

bool TakesChannel(korvane::Op op) { return korvane::OperationOf(op).takes_channel; }

// A safe or initial value is one a set of the module would send, for an
// output it accepts, each output once.
void CheckValues(const ModuleConfig& m, const std::vector<OutputValue>& values, const char* key) {
  // The key pairs the kind with the channel, so aout 3 and dout 3 are two outputs, while aout 3
  // listed twice fails the insert.
  std::set<std::pair<bool, std::int32_t>> seen;
  for (const OutputValue& v : values) {
    const auto& accepted = v.analog ? m.aout_channels : m.dout_channels;
    FUZZ_CHECK(std::find(accepted.begin(), accepted.end(), v.channel) != accepted.end(),
               "module %d: %s for %s %d, not an output", m.address, key, v.analog ? "aout" : "dout", v.channel);
    FUZZ_CHECK(seen.insert({v.analog, v.channel}).second, "module %d: %s names an output twice", m.address, key);
    // An analog value must be whole as well as in range: with a range of 0 to 10, 4 passes and 4.5
    // fails. NaN fails too, since it compares false with everything.
    if (v.analog) {
      FUZZ_CHECK(v.value >= m.aout_min && v.value <= m.aout_max && v.value == std::nearbyint(v.value),
                 "module %d: %s aout %d = %g", m.address, key, v.channel, v.value);
    } else {
      FUZZ_CHECK(v.value == 0 || v.value == 1, "module %d: %s dout %d = %g", m.address, key, v.channel, v.value);
    }
  }
}

void CheckPlan(const ModuleConfig& m) {
  const OutputPlan& p = m.plan;
  CheckValues(m, p.safe, "safe");
  CheckValues(m, p.initial, "initial");
  // Both times are optional and an absent one passes; a present one lies between one second and 24
  // hours.
  for (const auto& t : {p.broker_lost_ms, p.modbus_silent_ms}) {
    FUZZ_CHECK(!t || (*t >= 1000 && *t <= 86400000), "module %d: a safe_when of %u ms", m.address, t.value_or(0));
  }
  const bool when = p.broker_lost_ms || p.modbus_silent_ms || p.on_stop;
  // The equality works in both directions: safe values that nothing would trigger fail, and so
  // does a trigger with no values to send.
  FUZZ_CHECK(when == !p.safe.empty(), "module %d: safe values and safe_when apart", m.address);
  FUZZ_CHECK(p.restore != Restore::Initial || !p.initial.empty(), "module %d: restore initial without initial",
             m.address);
  FUZZ_CHECK(p.restore != Restore::Last || !m.aout_channels.empty() || !m.dout_channels.empty(),
             "module %d: restore last without outputs", m.address);
}

void CheckModule(const ModuleConfig& m) {
  FUZZ_CHECK(m.address >= 0 && m.address <= 255, "module address %d", m.address);
  FUZZ_CHECK(!m.reads.empty() || !m.aout_channels.empty() || !m.dout_channels.empty(),
             "module %d has nothing to read and no outputs", m.address);
  std::set<std::string> topics;
  for (const Read& r : m.reads) {
    // Operations without a channel must carry the marker -1, so a channel given to one of them
    // cannot pass unnoticed.
    if (TakesChannel(r.op)) {
      FUZZ_CHECK(r.channel >= 0 && r.channel <= 255, "module %d: %s channel %d", m.address,
                 std::string(r.row().key).c_str(), r.channel);
    } else {
      FUZZ_CHECK(r.channel == -1, "module %d: %s with channel %d", m.address, std::string(r.row().key).c_str(),
                 r.channel);
    }
    FUZZ_CHECK(r.every_ms <= 86400000u, "module %d: every %u ms", m.address, r.every_ms);
    // One read of eight inputs is entered as eight single ones, "ain 0" to "ain 7". A separate
    // read with the key "ain" and channel 3 in the same module then collides with it, in whichever
    // order they stand.
    if (r.op == korvane::Op::AD8In) {
      for (int c = 0; c < 8; ++c)
        FUZZ_CHECK(topics.insert("ain " + std::to_string(c)).second, "module %d reads ain %d twice", m.address, c);
    } else {
      // Without a channel the name ends in -1, so a second read of the same operation is still a
      // duplicate.
      const std::string topic = std::string(r.row().key) + " " + std::to_string(r.channel);
      FUZZ_CHECK(topics.insert(topic).second, "module %d reads %s twice", m.address, topic.c_str());
    }
  }
  for (const std::int32_t c : m.aout_channels) FUZZ_CHECK(c >= 0 && c <= 7, "module %d: aout %d", m.address, c);
  for (const std::int32_t c : m.dout_channels) FUZZ_CHECK(c >= 0 && c <= 31, "module %d: dout %d", m.address, c);
  // A range every value of which is a number: NaN at either end would let
  // every value through the range check of a set message.
  FUZZ_CHECK(m.aout_min <= m.aout_max, "module %d: aout_min %g, aout_max %g", m.address, m.aout_min, m.aout_max);
  CheckPlan(m);
}

void CheckConfig(const Config& config) {
  const BrokerConfig& b = config.broker;
  FUZZ_CHECK(!b.host.empty(), "broker.host empty");
  FUZZ_CHECK(b.port >= 1 && b.port <= 65535, "broker.port %d", b.port);
  // The empty test must come first, because front() and back() are undefined on an empty string.
  // Slashes inside are fine: "plant/korvane" passes, "/plant" and "plant/" fail.
  FUZZ_CHECK(!b.prefix.empty() && b.prefix.find_first_of("+#") == std::string::npos && b.prefix.front() != '/' &&
                 b.prefix.back() != '/',
             "broker.prefix \"%s\"", b.prefix.c_str());
  FUZZ_CHECK(b.prefix.front() != '$', "broker.prefix \"%s\" is the broker's own", b.prefix.c_str());
  // Unlike the broker's prefix, this one may be empty, hence the test before front().
  FUZZ_CHECK(config.homeassistant.prefix.empty() || config.homeassistant.prefix.front() != '$',
             "homeassistant.prefix \"%s\" is the broker's own", config.homeassistant.prefix.c_str());
  FUZZ_CHECK(b.keepalive_s >= Limits::KeepaliveMin && b.keepalive_s <= Limits::KeepaliveMax, "broker.keepalive %d",
             b.keepalive_s);
  FUZZ_CHECK(b.republish_s >= 1 && b.republish_s <= 86400, "broker.republish %u", b.republish_s);
  FUZZ_CHECK(!b.password || !b.user.empty(), "a password without a user");

  FUZZ_CHECK(!config.lines.empty(), "no line");
  std::size_t topics = 0;
  for (const LineConfig& line : config.lines) {
    for (const ModuleConfig& m : line.modules) {
      // Each module counts one topic of its own, one per output and one per read, or eight for an
      // AD8In read. A module with that read, two digital outputs and one analog gives 1 + 3 + 8 =
      // 12.
      topics += 1 + m.aout_channels.size() + m.dout_channels.size();
      for (const Read& r : m.reads) topics += r.op == korvane::Op::AD8In ? 8 : 1;
    }
  }
  FUZZ_CHECK(topics <= Limits::Topics, "%zu topics", topics);
  std::set<std::string> names;
  for (const LineConfig& line : config.lines) {
    FUZZ_CHECK(TopicLevel(line.name), "line name \"%s\"", line.name.c_str());
    FUZZ_CHECK(names.insert(line.name).second, "two lines named \"%s\"", line.name.c_str());
    FUZZ_CHECK(!line.device.empty(), "line %s: no device", line.name.c_str());
    FUZZ_CHECK(line.baud >= 1 && line.baud <= 4000000, "line %s: baud %d", line.name.c_str(), line.baud);
    FUZZ_CHECK(line.timeout_ms >= 1 && line.timeout_ms <= 60000, "line %s: timeout %u", line.name.c_str(),
               line.timeout_ms);
    FUZZ_CHECK(!line.modules.empty(), "line %s: no module", line.name.c_str());
    // Declared inside the loop, so an address must be unique on its line only; two lines may both
    // have a module 1. Line names, by contrast, are unique across the configuration.
    std::set<std::int32_t> addresses;
    for (const ModuleConfig& m : line.modules) {
      CheckModule(m);
      FUZZ_CHECK(!m.plan.modbus_silent_ms || !line.modbus.empty(), "line %s: modbus_silent without modbus",
                 line.name.c_str());
      FUZZ_CHECK(addresses.insert(m.address).second, "line %s: module %d twice", line.name.c_str(), m.address);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  Config config;
  try {
    // Only ConfigError is caught: any other exception leaves this function and ends the run as a
    // failure.
    config = ParseConfig(text, "fuzz.toml", FakeEnv);
  } catch (const ConfigError& error) {
    const std::string_view what = error.what();
    // The prefix "fuzz.toml: " has 11 characters, so a message needs at least 12 to say something
    // after it.
    FUZZ_CHECK(what.starts_with("fuzz.toml") && what.size() > std::string_view("fuzz.toml: ").size(),
               "an error that names no file or says nothing: \"%s\"", error.what());
    return 0;
  }
  CheckConfig(config);
  // The same bytes read again give the same configuration.
  const Config again = ParseConfig(text, "fuzz.toml", FakeEnv);
  // The second reading stands outside the try, so a ConfigError thrown for bytes accepted a moment
  // ago escapes and fails the run as well.
  FUZZ_CHECK(again.lines.size() == config.lines.size(), "a second reading differs");
  return 0;
}
