// SPDX-License-Identifier: MIT
#include "gateway/channels.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/report.h"
#include "gateway/config.h"
#include "korvane/operations.h"

namespace korvane::cli::serve {
namespace {

// The numeric device classes of a sensor and a number (a class whose
// state is a date, a time or a word cannot describe a count).
const std::vector<std::string_view> NumericClasses = {"apparent_power",
                                                      "aqi",
                                                      "area",
                                                      "atmospheric_pressure",
                                                      "battery",
                                                      "blood_glucose_concentration",
                                                      "carbon_dioxide",
                                                      "carbon_monoxide",
                                                      "conductivity",
                                                      "current",
                                                      "data_rate",
                                                      "data_size",
                                                      "distance",
                                                      "duration",
                                                      "energy",
                                                      "energy_distance",
                                                      "energy_storage",
                                                      "frequency",
                                                      "gas",
                                                      "humidity",
                                                      "illuminance",
                                                      "irradiance",
                                                      "moisture",
                                                      "monetary",
                                                      "nitrogen_dioxide",
                                                      "nitrogen_monoxide",
                                                      "nitrous_oxide",
                                                      "ozone",
                                                      "ph",
                                                      "pm1",
                                                      "pm10",
                                                      "pm25",
                                                      "power_factor",
                                                      "power",
                                                      "precipitation",
                                                      "precipitation_intensity",
                                                      "pressure",
                                                      "reactive_energy",
                                                      "reactive_power",
                                                      "signal_strength",
                                                      "sound_pressure",
                                                      "speed",
                                                      "sulphur_dioxide",
                                                      "temperature",
                                                      "volatile_organic_compounds",
                                                      "volatile_organic_compounds_parts",
                                                      "voltage",
                                                      "volume",
                                                      "volume_flow_rate",
                                                      "volume_storage",
                                                      "water",
                                                      "weight",
                                                      "wind_direction",
                                                      "wind_speed"};
// Classes for din and dinx entities. Some words, such as "battery", "gas", "moisture" and "power",
// also stand in NumericClasses, so whether a class is accepted depends on the channel's op as well
// as on the word.
const std::vector<std::string_view> BinaryClasses = {"battery",
                                                     "battery_charging",
                                                     "carbon_monoxide",
                                                     "cold",
                                                     "connectivity",
                                                     "door",
                                                     "garage_door",
                                                     "gas",
                                                     "heat",
                                                     "light",
                                                     "lock",
                                                     "moisture",
                                                     "motion",
                                                     "moving",
                                                     "occupancy",
                                                     "opening",
                                                     "plug",
                                                     "power",
                                                     "presence",
                                                     "problem",
                                                     "running",
                                                     "safety",
                                                     "smoke",
                                                     "sound",
                                                     "tamper",
                                                     "update",
                                                     "vibration",
                                                     "window"};
const std::vector<std::string_view> SwitchClasses = {"outlet", "switch"};
// An empty list with static lifetime, so that DeviceClasses can return a reference for an op it
// does not know instead of one to a temporary.
const std::vector<std::string_view> NoClasses;

// The cast keeps UTF-8 text usable: where char is signed, a byte such as 0xC2 in "°C" would
// otherwise be negative, compare below 0x20 and pass for a control character.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool Listed(const std::vector<std::int32_t>& channels, std::int32_t channel) {
  return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

// Whether `module` publishes `op` `channel`: one of its reads, or one of its outputs.
bool Publishes(const ModuleConfig& module, std::string_view op, std::int32_t channel) {
  // Outputs are looked up in their own lists and return at once, so an aout or dout is never
  // matched against the module's reads.
  if (op == AoutKey()) return Listed(module.aout_channels, channel);
  if (op == DoutKey()) return Listed(module.dout_channels, channel);
  for (const Read& read : module.reads) {
    // One ain8 read stands for the topics ain 0 to ain 7: "ain 5" matches it with no read entry
    // for channel 5, while "ain 8" needs an ain read of its own.
    if (read.op == korvane::Op::AD8In && op == "ain" && channel >= 0 && channel < 8) return true;
    // A read of the whole module carries channel -1 and names no single channel, so takes_channel
    // rules it out before key and channel are compared.
    if (read.row().takes_channel && read.row().key == op && read.channel == channel) return true;
  }
  return false;
}

}  // namespace

// The references point to this file's globals and stay valid while the program runs. They must not
// be asked for from another file's static initialisers, since the order of construction between
// files is not fixed.
const std::vector<std::string_view>& DeviceClasses(std::string_view op) {
  if (op == "ain" || op == "aout") return NumericClasses;
  if (op == "din" || op == "dinx") return BinaryClasses;
  if (op == "dout") return SwitchClasses;
  return NoClasses;
}

// ReadChannels refuses a second description of the same op and channel, so the first match is the
// one. The pointer leads into module.channels and dangles once that vector grows or the module is
// moved or copied over.
const ChannelDescription* FindChannel(const ModuleConfig& module, std::string_view op, std::int32_t channel) {
  for (const ChannelDescription& c : module.channels) {
    if (c.op == op && c.channel == channel) return &c;
  }
  return nullptr;
}

// Checks run from the caller's units to the module's counts: finite, within min and max,
// convertible, within aout_min and aout_max. The first that fails writes *why, so `why` must not
// be null; on success it is left untouched.
std::optional<double> CountsFor(const ModuleConfig& module, const ChannelDescription& channel, double value,
                                std::string* why) {
  // An output that is not analog has no bounds to check: its value goes straight through Raw,
  // which also knows the channel's invert flag, and *why is not written.
  if (!channel.analog()) return channel.scaling.Raw(value);
  // The unit brings its own leading blank, so a message reads "the value 30 °C" with a unit and
  // "the value 30" without one, with no stray blank.
  const std::string unit = channel.unit.empty() ? "" : " " + channel.unit;
  const std::string given = "the value " + FormatNumber(value) + unit;
  // This must come before the bounds: NaN compares false with both min and max and would slip past
  // them.
  if (!std::isfinite(value)) {
    *why = given + " is not a finite number";
    return std::nullopt;
  }
  // The bounds are in units and inclusive, so with min = 5 the value 5 passes and 4.9 is refused.
  // They are compared before scaling, which keeps their meaning the same even when a negative
  // scale reverses the order of the counts.
  if (channel.min && value < *channel.min) {
    *why = given + " is below min " + FormatNumber(*channel.min) + unit;
    return std::nullopt;
  }
  if (channel.max && value > *channel.max) {
    *why = given + " is above max " + FormatNumber(*channel.max) + unit;
    return std::nullopt;
  }
  const double raw = channel.scaling.Raw(value);
  // A NaN count would compare false against aout_min and aout_max below and be returned as if it
  // were within range.
  if (std::isnan(raw)) {
    *why = given + " gives no count the module takes";
    return std::nullopt;
  }
  // The message converts a count bound back to units with precision -1, a setting the file cannot
  // give (it takes 0 to MaxPrecision). That is done on a copy because the channel's own scaling
  // must keep its decimals.
  Scaling exact = channel.scaling;
  exact.precision = -1;
  const auto beyond = [&](const char* side, const char* key, double bound) {
    *why = given + " is " + FormatNumber(raw) + " counts, " + side + " " + key + " " + FormatNumber(bound) +
           " counts (" + FormatNumber(exact.Value(bound)) + unit + ")";
    return std::nullopt;
  };
  // The module's range holds in addition to the channel's min and max: a max in units that reaches
  // beyond aout_max does not widen what may be sent. Both ends are inclusive here too.
  if (raw < module.aout_min) return beyond("below", "aout_min", module.aout_min);
  if (raw > module.aout_max) return beyond("above", "aout_max", module.aout_max);
  return raw;
}

// `fail` must not return: the code below dereferences pointers and optionals right after calling
// it on a null or empty one. module.reads, aout_channels and dout_channels must be filled first,
// or Publishes would refuse every description.
void ReadChannels(const toml::table& table, ModuleConfig& module,
                  const std::function<void(const toml::node*, const std::string&)>& fail) {
  const toml::node* node = table.get("channel");
  if (node == nullptr) return;
  const auto* list = node->as_array();
  if (list == nullptr) fail(node, "module.channel must be an array of tables: [[line.module.channel]]");
  const std::string who = "module " + std::to_string(module.address);
  // Channels already described for this module, as pairs of op and channel; "dout 3" and "din 3"
  // are different entries.
  std::set<std::pair<std::string, std::int32_t>> described;
  for (const toml::node& item : *list) {
    const auto* channel = item.as_table();
    if (channel == nullptr) fail(&item, "line.module.channel must be a table");
    const toml::table& t = *channel;
    // Keys are checked before values, so a misspelt "deadbnd" stops the load instead of leaving
    // the deadband silently at 0.
    for (const auto& [key, value] : t) {
      static constexpr std::string_view Known[] = {"topic",     "name",     "scale",  "offset", "unit", "device_class",
                                                   "precision", "deadband", "invert", "min",    "max"};
      if (std::find(std::begin(Known), std::end(Known), key.str()) == std::end(Known)) {
        fail(&value, "unknown key '" + std::string(key.str()) + "' in [[line.module.channel]]");
      }
    }
    // Returns nullopt for an absent key, which differs from an empty string. The limit counts
    // bytes, not characters: "°C" is three bytes long.
    auto text = [&](std::string_view key, std::size_t limit) -> std::optional<std::string> {
      const toml::node* n = t.get(key);
      if (n == nullptr) return std::nullopt;
      const auto* s = n->as_string();
      if (s == nullptr) fail(n, "channel." + std::string(key) + " must be a string");
      if (s->get().size() > limit) {
        fail(n, "channel." + std::string(key) + " is " + std::to_string(s->get().size()) +
                    " bytes long, the limit is " + std::to_string(limit));
      }
      if (HasControl(s->get())) fail(n, "channel." + std::string(key) + " holds a control character");
      return s->get();
    };
    // Whole numbers are accepted as well, so scale = 2 means the same as scale = 2.0. TOML also
    // has inf and nan, which pass here; the callers test for them where they use the value.
    auto number = [&](std::string_view key) -> std::optional<double> {
      const toml::node* n = t.get(key);
      if (n == nullptr) return std::nullopt;
      if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
      const auto* f = n->as_floating_point();
      if (f == nullptr) fail(n, "channel." + std::string(key) + " must be a number");
      return f->get();
    };

    ChannelDescription d;
    const auto topic = text("topic", 32);
    if (!topic) fail(&t, "a channel of " + who + " has no topic (\"ain 0\", \"dout 3\")");
    // Without a blank, find gives npos: the whole text becomes the op and number_text is empty,
    // which `digits` refuses. With two blanks, as in "ain  3", the number starts with a blank and
    // is refused as well.
    const auto space = topic->find(' ');
    const std::string op = topic->substr(0, space);
    const auto number_text = space == std::string::npos ? std::string() : topic->substr(space + 1);
    const bool known_op = op == "ain" || op == "din" || op == "dinx" || op == "aout" || op == "dout";
    // One to three digits without a leading zero: "ain 0" and "ain 12" pass, "ain 07" does not, so
    // a channel has a single spelling. It also means std::stoi below cannot throw, neither for
    // lack of digits nor for overflow.
    const bool digits =
        !number_text.empty() && number_text.size() <= 3 &&
        std::all_of(number_text.begin(), number_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (number_text.size() == 1 || number_text[0] != '0');
    if (!known_op || !digits) {
      fail(t.get("topic"),
           "channel.topic is one channel of the module: \"ain N\", \"din N\", \"dinx N\", \"aout N\" or "
           "\"dout N\", not '" +
               *topic + "'");
    }
    d.op = op;
    d.channel = std::stoi(number_text);
    const std::string named = "channel '" + *topic + "' of " + who;
    // This doubles as the range check: "ain 999" is well formed, but no read or output of the
    // module provides it.
    if (!Publishes(module, d.op, d.channel)) {
      fail(t.get("topic"), who + " neither reads nor outputs " + *topic + ": a channel describes one of its topics");
    }
    if (!described.insert({d.op, d.channel}).second) fail(t.get("topic"), who + " describes " + *topic + " twice");

    d.name = text("name", ChannelLimits::NameBytes).value_or("");
    d.unit = text("unit", ChannelLimits::UnitBytes).value_or("");
    d.device_class = text("device_class", 64).value_or("");
    const bool analog = d.analog();
    // Presence is what counts, not the value: even scale = 1, which would change nothing, is
    // refused on a din.
    for (const std::string_view key : {"scale", "offset", "unit", "precision"}) {
      if (!analog && t.contains(key)) {
        fail(t.get(key), named + ": " + std::string(key) + " is for ain and aout, whose values are numbers");
      }
    }
    // With a scale of 0 every count would give the same value, and a set in units could not be
    // turned back into a count.
    if (const auto scale = number("scale")) {
      d.scaling.scale = *scale;
      if (!std::isfinite(*scale) || *scale == 0) fail(t.get("scale"), named + ": scale must be finite and not 0");
    }
    if (const auto offset = number("offset")) {
      d.scaling.offset = *offset;
      if (!std::isfinite(*offset)) fail(t.get("offset"), named + ": offset must be finite");
    }
    // Read as an integer and not through number(), so 2.0 is refused. The range is tested on the
    // 64-bit value, before the cast narrows it.
    if (const toml::node* n = t.get("precision")) {
      const auto* i = n->as_integer();
      if (i == nullptr || i->get() < 0 || i->get() > Scaling::MaxPrecision) {
        fail(n, named + ": precision is a whole number of decimals, 0 to " + std::to_string(Scaling::MaxPrecision));
      }
      d.scaling.precision = static_cast<std::int32_t>(i->get());
    }
    if (const auto deadband = number("deadband")) {
      if (d.op != "ain") fail(t.get("deadband"), named + ": deadband is for ain, whose readings drift");
      // Written as !(x >= 0) so that NaN, for which every comparison is false, is refused together
      // with negative numbers; isfinite then catches infinity.
      if (!(*deadband >= 0) || !std::isfinite(*deadband)) {
        fail(t.get("deadband"), named + ": deadband must be a finite number, 0 or more");
      }
      d.deadband = *deadband;
    }
    if (const toml::node* n = t.get("invert")) {
      const auto* flag = n->as_boolean();
      if (flag == nullptr) fail(n, named + ": invert must be true or false");
      if (analog) fail(n, named + ": invert is for din, dinx and dout; an analog channel scales instead");
      d.scaling.invert = flag->get();
    }
    // Both are read before the checks, so the loop can dereference them: when the key is present,
    // number() has either returned a value or failed.
    d.min = number("min");
    d.max = number("max");
    for (const std::string_view key : {"min", "max"}) {
      const toml::node* n = t.get(key);
      if (n == nullptr) continue;
      if (d.op != AoutKey()) fail(n, named + ": " + std::string(key) + " bounds the sets of an aout");
      if (!std::isfinite(key == "min" ? *d.min : *d.max)) fail(n, named + ": " + std::string(key) + " must be finite");
    }
    // Equal bounds are allowed and leave a single value that can be set.
    if (d.min && d.max && *d.min > *d.max) fail(t.get("min"), named + ": min is above max");
    // An empty device_class is treated like an absent one. The op is one of the five known by now,
    // so the list of classes is not the empty one and the error always has words to offer.
    if (!d.device_class.empty()) {
      const auto& classes = DeviceClasses(d.op);
      if (std::find(classes.begin(), classes.end(), d.device_class) == classes.end()) {
        std::string known;
        for (const std::string_view c : classes) known += (known.empty() ? "" : ", ") + std::string(c);
        fail(t.get("device_class"), named + ": Home Assistant has no device class '" + d.device_class + "' for a " +
                                        std::string(d.op == "ain"    ? "sensor"
                                                    : d.op == "aout" ? "number"
                                                    : d.op == "dout" ? "switch"
                                                                     : "binary_sensor") +
                                        "; it has " + known);
      }
    }
    // Reached only when every check has passed, so module.channels holds no half-checked entry; d
    // is moved from and must not be used after this.
    module.channels.push_back(std::move(d));
  }
}

}  // namespace korvane::cli::serve
