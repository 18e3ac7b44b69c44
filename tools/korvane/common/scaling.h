// SPDX-License-Identifier: MIT
// A channel's counts in the plant's units: value = raw * scale + offset,
// rounded to `precision` decimals, and back for an output, raw =
// round((value - offset) / scale). For a digital channel, `invert` turns a
// 1 from the module into 0 (a normally-closed contact) and back. The tool's
// channel commands, `watch` and every front end of the gateway convert
// through this one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::cli {

struct Scaling {
  // The most decimals a value keeps: a float32 (Modbus) holds about seven
  // significant digits, a double fifteen.
  static constexpr std::int32_t MaxPrecision = 6;

  double scale = 1;
  double offset = 0;
  std::int32_t precision = -1;  // -1: the value as computed, unrounded
  bool invert = false;          // digital channels only

  // The counts `raw` in the channel's units.
  double Value(double raw) const;
  // The counts that give `value`: round((value - offset) / scale), or the
  // inverse of `invert`; nan when `value` is not finite or the counts are not.
  double Raw(double value) const;
  // True when the conversion is the identity (raw counts, as without a description).
  bool Identity() const { return scale == 1 && offset == 0 && precision < 0 && !invert; }
  bool operator==(const Scaling&) const = default;
};

// `value` rounded to `decimals` (0-MaxPrecision) half away from zero; as it
// is when `decimals` is negative or the value is too large to round.
double RoundDecimals(double value, std::int32_t decimals);

// Why `scaling` cannot convert (scale 0 or not finite, offset not finite,
// precision outside -1..MaxPrecision); empty when it can.
std::string ScalingProblem(const Scaling& scaling);

class Args;

// The analog scaling that --scale, --offset and --precision ask for, with the
// --unit; nullopt when none of them is given (the counts, as the module sends
// them). Throws UsageError for a scale of 0 or one that is not finite.
struct UnitScaling {
  Scaling scaling;
  std::string unit;
};
std::optional<UnitScaling> ScalingOption(const Args& args, std::string_view command);

}  // namespace korvane::cli
