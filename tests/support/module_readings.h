// SPDX-License-Identifier: MIT
// What the channel operations read from a simulated module, taken from the
// simulator's own configuration of it (sim::ModuleConfig, Default() for the
// default module), and what the simulator's bus answers a frame. Link
// korvane_sim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operations.h"
#include "sim/bus.h"

namespace korvane::testing {

// The readings a fault-free call gets from `module` at time t (inputs that
// do not change with time read the same at every t); none for DAOut and DigOut.
inline std::vector<double> ReadingsOf(const sim::ModuleConfig& module, Op op, const Arguments& a = {},
                                      std::int64_t t_ms = 0) {
  const auto channel = static_cast<std::size_t>(a.channel);
  // Which of the model's inputs each read samples: the simulator's facts, not
  // the protocol's. A new Op without a case does not compile (-Wswitch).
  switch (op) {
    case Op::ADIn:
      return {static_cast<double>(module.analog_inputs.at(channel).Sample(t_ms))};
    case Op::AD8In: {
      std::vector<double> values;
      for (std::size_t i = 0; i < 8; ++i) values.push_back(module.analog_inputs.at(i).Sample(t_ms));
      return values;
    }
    case Op::DigIn:
      return {module.digital_inputs.at(channel).Sample(t_ms) ? 1.0 : 0.0};
    case Op::DigInExt:
      return {module.extended_inputs.at(channel).Sample(t_ms) ? 1.0 : 0.0};
    case Op::Dig4In:
      return {static_cast<double>(module.word4.value)};
    case Op::Dig16In:
      return {static_cast<double>(module.word16.value)};
    case Op::DAOut:
    case Op::DigOut:
      return {};
  }
  return {};
}

// What a call reads from sim::ModuleConfig::Default at its address.
inline std::vector<double> DefaultReadings(Op op, const Arguments& a = {}) {
  return ReadingsOf(sim::ModuleConfig::Default(a.address), op, a);
}

// The reply a default module at `address` gives to `frame`, fault-free.
inline std::string DefaultReply(std::string_view frame, std::int32_t address = Arguments{}.address) {
  sim::ManualClock clock;
  sim::BusConfig config;
  config.modules.push_back(sim::ModuleConfig::Default(address));
  sim::Bus bus(config, clock);
  return bus.Respond(frame);
}

}  // namespace korvane::testing
