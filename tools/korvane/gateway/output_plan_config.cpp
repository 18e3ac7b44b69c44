// SPDX-License-Identifier: MIT
#include "gateway/output_plan_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/args.h"
#include "common/report.h"
#include "korvane/analog.h"

namespace korvane::cli::serve {
namespace {

// Turns the strings of a module's table into an OutputPlan, and a plan back into one line of text.
// ReadOutputPlan drives the reading: it hands each string to ParseOutputValues or
// ParseSafeDuration, which put the reason for a refusal in `why`, and passes that reason to `fail`
// with the node it came from. The value lists are read before safe_when and restore, whose checks
// depend on them. The module's channel lists and aout bounds must be filled in first. The code
// after a `fail` relies on it not returning.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number written whole: "500", "-2.5", "1e3"; nullopt for
// anything else (hex, "inf", "nan", trailing text).
std::optional<double> Number(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  // Filtered before strtod, which by itself would also take "0x10", "inf", "nan" and leading white
  // space.
  for (const char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  // strtod needs a terminated string, and a view into a longer entry has no terminator of its own.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // "1-2" passes the character filter but stops strtod after the 1, so `end` falls short; "1e999"
  // is read whole but overflows to infinity.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string Name(const OutputValue& output) {
  return std::string(output.analog ? "aout " : "dout ") + std::to_string(output.channel);
}

// Channels 5, 0, 1, 2 of dout become "dout 0-2,5"; without outputs of that kind the text is empty.
// The sort works on a copy of the channels, so the plan keeps the order it was written in.
std::string Runs(const std::vector<OutputValue>& outputs, bool analog) {
  std::vector<std::int32_t> channels;
  for (const OutputValue& o : outputs) {
    if (o.analog == analog) channels.push_back(o.channel);
  }
  std::sort(channels.begin(), channels.end());
  std::string text;
  for (std::size_t i = 0; i < channels.size();) {
    // i and j are the first and last index of a run of consecutive channels; a run of one is
    // written without a dash.
    std::size_t j = i;
    while (j + 1 < channels.size() && channels[j + 1] == channels[j] + 1) ++j;
    text += (text.empty() ? "" : ",") + std::to_string(channels[i]) + (j > i ? "-" + std::to_string(channels[j]) : "");
    i = j + 1;
  }
  return text.empty() ? "" : std::string(analog ? "aout " : "dout ") + text;
}

std::string Outputs(const std::vector<OutputValue>& outputs) {
  const std::string a = Runs(outputs, true);
  const std::string d = Runs(outputs, false);
  return a + (!a.empty() && !d.empty() ? ", " : "") + d;
}

// Whole seconds are shown as seconds however they were written: 5min comes out as "300s", while
// 1500 stays "1500ms".
std::string Duration(std::uint32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

// The first match is enough: ReadOutputPlan refuses a list that names an output twice. An aout
// value is the rounded one that ParseOutputValues stored.
std::optional<double> OutputPlan::SafeValue(bool analog, std::int32_t channel) const {
  for (const OutputValue& o : safe) {
    if (o.analog == analog && o.channel == channel) return o.value;
  }
  return std::nullopt;
}

// All or nothing: one channel the module does not accept refuses the whole entry, so no part of it
// reaches the plan.
std::optional<std::vector<OutputValue>> ParseOutputValues(std::string_view entry, const ModuleConfig& module,
                                                          std::string* why) {
  const std::string quoted = "'" + std::string(entry) + "'";
  const std::size_t equals = entry.find('=');
  // Without a '=' this takes the whole entry, since `equals` is npos; the check below then refuses
  // it before `equals + 1` is used.
  const std::string_view left = Trim(entry.substr(0, equals));
  const std::size_t space = left.find(' ');
  const std::string_view op = left.substr(0, space);
  const std::string_view list = space == std::string_view::npos ? std::string_view() : Trim(left.substr(space));
  // The channel list may hold no space, so "dout 0 - 3 = 0" is refused here.
  if (equals == std::string_view::npos || (op != AoutKey() && op != DoutKey()) || list.empty() ||
      list.find(' ') != std::string_view::npos) {
    *why = quoted + ": expected 'aout CHANNELS = VALUE' or 'dout CHANNELS = 0|1', e.g. 'dout 0-3 = 0'";
    return std::nullopt;
  }
  const bool analog = op == AoutKey();
  const auto channels = ParseChannelList(op, list, 0, analog ? 7 : 31);
  if (!channels) {
    *why = quoted + ": " + channels.reason();
    return std::nullopt;
  }
  const auto value = Number(Trim(entry.substr(equals + 1)));
  if (!value) {
    *why = quoted + ": the value is a number";
    return std::nullopt;
  }
  double sent = *value;
  if (analog) {
    // As a set checks it: within the bounds as written and as sent.
    sent = korvane::DAOutValue(static_cast<float>(*value));
    if (*value < module.aout_min || *value > module.aout_max || sent < module.aout_min || sent > module.aout_max) {
      *why = quoted + ": the value is outside aout_min..aout_max (" + FormatNumber(module.aout_min) + " to " +
             FormatNumber(module.aout_max) + ")";
      return std::nullopt;
    }
  } else if (*value != 0 && *value != 1) {
    *why = quoted + ": a digital output's value is 0 or 1";
    return std::nullopt;
  }
  // The range given to ParseChannelList is the same for every module; this list is the module's
  // own.
  const auto& accepted = analog ? module.aout_channels : module.dout_channels;
  std::vector<OutputValue> outputs;
  for (const std::int32_t channel : *channels) {
    if (std::find(accepted.begin(), accepted.end(), channel) == accepted.end()) {
      *why = quoted + ": module " + std::to_string(module.address) + " does not accept " + std::string(op) + " " +
             std::to_string(channel) + " (not in its outputs)";
      return std::nullopt;
    }
    outputs.push_back({analog, channel, sent});
  }
  return outputs;
}

std::optional<std::uint32_t> ParseSafeDuration(std::string_view text, std::string* why) {
  struct Unit {
    std::string_view suffix;
    std::uint64_t ms;
  };
  // Longest suffix first: "ms" before "s".
  static constexpr Unit Units[] = {{"min", 60000}, {"ms", 1}, {"s", 1000}, {"h", 3600000}};
  const std::string range = "from 1s to 24h";
  for (const Unit& unit : Units) {
    // A suffix with nothing before it does not match, so at least one character is left to read as
    // the number.
    if (text.size() <= unit.suffix.size() || text.substr(text.size() - unit.suffix.size()) != unit.suffix) continue;
    const std::string_view digits = text.substr(0, text.size() - unit.suffix.size());
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars takes no sign or space for an unsigned number, so "-5s" and "5 s" end here, as do
    // "1.5s" and a number too big for 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) break;
    // The number is capped before it is multiplied, so the product cannot wrap: any count above
    // the limit is too long even in ms. "24h" gives 86400000 and passes, "25h" gives 90000000 and
    // does not.
    const std::uint64_t ms = number <= LongestSafeWhenMs ? number * unit.ms : std::uint64_t(LongestSafeWhenMs) + 1;
    if (ms < ShortestSafeWhenMs || ms > LongestSafeWhenMs) {
      *why = "'" + std::string(text) + "' is outside " + range;
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(ms);
  }
  *why = "'" + std::string(text) + "' is not a duration such as 30s, 1500ms, 5min or 2h";
  return std::nullopt;
}

// Expects module.plan to be fresh: values are appended and conditions already set count as named
// twice. A failure part way leaves the plan partly filled.
void ReadOutputPlan(const toml::table& table, ModuleConfig& module, const FailAt& fail) {
  OutputPlan& plan = module.plan;
  const std::string who = "module " + std::to_string(module.address);
  // A list of strings under `key`, each with its node.
  auto strings = [&](std::string_view key, const std::string& example) {
    std::vector<std::pair<const toml::node*, std::string>> items;
    const toml::node* node = table.get(key);
    // A missing key reads as an empty list.
    if (node == nullptr) return items;
    const auto* list = node->as_array();
    if (list == nullptr) fail(node, "module." + std::string(key) + " must be a list of strings such as " + example);
    for (const toml::node& item : *list) {
      const auto* text = item.as_string();
      if (text == nullptr) fail(&item, "module." + std::string(key) + " entries are strings such as " + example);
      // The node is kept beside its text so that an error points at the entry, not just at the
      // key.
      items.emplace_back(&item, text->get());
    }
    return items;
  };
  auto values = [&](std::string_view key, std::vector<OutputValue>& into) {
    for (const auto& [node, text] : strings(key, "\"dout 0-3 = 0\"")) {
      std::string why;
      const auto outputs = ParseOutputValues(text, module, &why);
      if (!outputs) fail(node, who + ": " + std::string(key) + " " + why);
      for (const OutputValue& output : *outputs) {
        // Compared with all entries so far, so "dout 0-3 = 0" followed by "dout 3 = 1" fails on
        // dout 3. `safe` and `initial` are separate lists and may name the same output.
        const bool twice = std::any_of(into.begin(), into.end(), [&](const OutputValue& o) {
          return o.analog == output.analog && o.channel == output.channel;
        });
        if (twice) fail(node, who + ": " + std::string(key) + " names " + Name(output) + " twice");
        into.push_back(output);
      }
    }
  };
  values("safe", plan.safe);
  values("initial", plan.initial);

  for (const auto& [node, text] : strings("safe_when", "\"broker_lost 30s\"")) {
    const std::size_t space = text.find(' ');
    const std::string word = text.substr(0, space);
    // "broker_lost" without a time leaves this empty, which ParseSafeDuration refuses.
    const std::string rest = space == std::string::npos ? "" : std::string(Trim(std::string_view(text).substr(space)));
    // Points at the field the word fills, so both timed conditions share the checks below; null
    // for any other word.
    std::optional<std::uint32_t>* timed = word == "broker_lost"     ? &plan.broker_lost_ms
                                          : word == "modbus_silent" ? &plan.modbus_silent_ms
                                                                    : nullptr;
    if (timed != nullptr) {
      if (timed->has_value()) fail(node, who + ": safe_when names " + word + " twice");
      std::string why;
      *timed = ParseSafeDuration(rest, &why);
      if (!*timed) fail(node, who + ": safe_when '" + text + "': " + why);
    } else if (text == "stop") {
      if (plan.on_stop) fail(node, who + ": safe_when names stop twice");
      plan.on_stop = true;
    } else {
      fail(node, who + ": safe_when '" + text +
                     "': the conditions are 'broker_lost DURATION', 'modbus_silent DURATION' and 'stop'");
    }
  }
  // An empty safe_when list counts the same as a missing one.
  const bool when = plan.broker_lost_ms || plan.modbus_silent_ms || plan.on_stop;
  if (when && plan.safe.empty()) fail(table.get("safe_when"), who + ": safe_when without safe values to write");
  if (!when && !plan.safe.empty()) {
    fail(table.get("safe"),
         who + ": safe values without safe_when are never written (add e.g. safe_when = [\"stop\"])");
  }

  // Without the key: the initial values again when the module has them.
  plan.restore = plan.initial.empty() ? Restore::None : Restore::Initial;
  if (const toml::node* node = table.get("restore")) {
    const auto* text = node->as_string();
    // A value that is not a string becomes "" and ends in the last branch with the unknown words.
    const std::string word = text != nullptr ? text->get() : "";
    if (word == "none") {
      // Overrides the default above, so initial values can be written at start without being
      // written again later.
      plan.restore = Restore::None;
    } else if (word == "last") {
      if (module.aout_channels.empty() && module.dout_channels.empty()) {
        fail(node, who + ": restore = \"last\" without outputs: there is nothing to restore");
      }
      plan.restore = Restore::Last;
    } else if (word == "initial") {
      if (plan.initial.empty()) fail(node, who + ": restore = \"initial\" without initial values");
      plan.restore = Restore::Initial;
    } else {
      fail(node, "module.restore is \"last\", \"initial\" or \"none\"");
    }
  }
}

// Each part brings its own leading "; ", so the result can be appended to other text as it is.
std::string DescribeOutputPlan(const OutputPlan& plan) {
  std::string text;
  if (!plan.safe.empty()) {
    std::string when;
    if (plan.broker_lost_ms) when += "broker_lost " + Duration(*plan.broker_lost_ms);
    if (plan.modbus_silent_ms)
      when += (when.empty() ? "" : ", ") + std::string("modbus_silent ") + Duration(*plan.modbus_silent_ms);
    if (plan.on_stop) when += (when.empty() ? "" : ", ") + std::string("stop");
    text += "; safe " + Outputs(plan.safe) + " (" + when + ")";
  }
  if (!plan.initial.empty()) text += "; initial " + Outputs(plan.initial);
  // Shows the restore in force, also when it came from the default: initial values for aout 0
  // alone give "; initial aout 0; restore initial".
  if (plan.restore != Restore::None) text += plan.restore == Restore::Last ? "; restore last" : "; restore initial";
  return text;
}

}  // namespace korvane::cli::serve
