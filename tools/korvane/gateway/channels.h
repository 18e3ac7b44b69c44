// SPDX-License-Identifier: MIT
// A module's channel descriptions, [[line.module.channel]]: what the plant
// calls a channel, its units and the arithmetic from the module's counts
// (common/scaling.h), a deadband for publishing, the bounds of a set. Every
// front end (MQTT, Home Assistant, Modbus) reads them from here; a channel
// without one is published in counts, as the module sends them.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/scaling.h"

namespace korvane::cli::serve {

struct ModuleConfig;

struct ChannelDescription {
  std::string op;  // "ain", "din", "dinx", "aout" or "dout"
  std::int32_t channel = 0;
  std::string name;          // empty: the gateway's own name for the entity
  std::string unit;          // empty: none
  std::string device_class;  // empty: none
  Scaling scaling;
  double deadband = 0;  // in units; 0: every change goes out
  // An aout's bounds of a set, in units.
  std::optional<double> min;
  std::optional<double> max;

  bool analog() const { return op == "ain" || op == "aout"; }
  bool operator==(const ChannelDescription&) const = default;
};

struct ChannelLimits {
  static constexpr std::size_t NameBytes = 128;  // Home Assistant's entity name
  static constexpr std::size_t UnitBytes = 32;   // "°C", "l/min", "kWh"
};

// The device classes Home Assistant knows for the component of `op`'s
// entities ("sensor" for ain, "binary_sensor" for din and dinx, "number"
// for aout, "switch" for dout).
const std::vector<std::string_view>& DeviceClasses(std::string_view op);

// The description of `op` `channel` of `module`, or null.
const ChannelDescription* FindChannel(const ModuleConfig& module, std::string_view op, std::int32_t channel);

// The counts to send for a set of `value` in the units of `channel`, an
// output of `module`: within the channel's min..max, then as counts within
// the module's aout_min..aout_max (an aout), or the bit to send (a dout,
// inverted when the channel is); nullopt and why not, naming the bound and
// its units. Every front end that takes a value in units sets through this.
std::optional<double> CountsFor(const ModuleConfig& module, const ChannelDescription& channel, double value,
                                std::string* why);

// Reads the module table's `channel` list into module.channels, once its
// reads and outputs are known; `fail` throws ConfigError with the place of
// its node in the file.
void ReadChannels(const toml::table& table, ModuleConfig& module,
                  const std::function<void(const toml::node*, const std::string&)>& fail);

}  // namespace korvane::cli::serve
