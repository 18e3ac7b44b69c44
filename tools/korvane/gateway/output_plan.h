// SPDX-License-Identifier: MIT
// What a module's outputs do beside the sets they are asked for: the safe
// value of each output and when it is written (the controlling system gone:
// the broker lost for a while, the Modbus clients silent, the gateway
// stopping), the values written at start, and what is written again when a
// module comes back after silence or a lost line (a power cycle leaves its
// outputs at 0). Read from a module's `safe`, `safe_when`, `initial` and
// `restore` keys; a module without them behaves as if the gateway had none
// of this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cli::serve {

// One output and a value for it: "dout 3 = 1", "aout 0 = 500".
struct OutputValue {
  bool analog = false;  // aout (DAOut) or dout (DigOut)
  std::int32_t channel = 0;
  double value = 0;  // what the module is sent: an aout value as DAOut rounds it, 0 or 1 for dout
  bool operator==(const OutputValue&) const = default;
};

// What is written to a module's outputs when it answers again after silence
// or a lost line, before its reads resume: nothing, the values it last
// acknowledged, or the initial ones.
enum class Restore { None, Last, Initial };

struct OutputPlan {
  std::vector<OutputValue> safe;
  // When the safe values are written; none of them: never.
  std::optional<std::uint32_t> broker_lost_ms;    // the broker connection down this long
  std::optional<std::uint32_t> modbus_silent_ms;  // no Modbus request this long after a client wrote outputs
  bool on_stop = false;                           // SIGTERM or SIGINT
  std::vector<OutputValue> initial;
  Restore restore = Restore::None;

  bool empty() const { return safe.empty() && initial.empty() && restore == Restore::None; }
  bool operator==(const OutputPlan&) const = default;
  // The safe value of an output; nullopt when it has none.
  std::optional<double> SafeValue(bool analog, std::int32_t channel) const;
};

// What --check says of a module's plan, e.g. "; safe aout 0, dout 0-3
// (broker_lost 30s, stop); initial aout 0; restore last"; empty without one.
std::string DescribeOutputPlan(const OutputPlan& plan);

}  // namespace korvane::cli::serve
