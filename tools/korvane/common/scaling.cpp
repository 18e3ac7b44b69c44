// SPDX-License-Identifier: MIT
#include "common/scaling.h"

#include <cmath>

#include "common/args.h"

namespace korvane::cli {

// Converts counts to units and back, and builds such a conversion from the command line.
// ScalingOption passes what it read through ScalingProblem before returning it, because Value and
// Raw do not repeat those checks. Value rounds through RoundDecimals, while Raw rounds to whole
// counts.
double RoundDecimals(double value, std::int32_t decimals) {
  if (decimals < 0 || decimals > Scaling::MaxPrecision || !std::isfinite(value)) return value;
  const double factor = std::pow(10.0, decimals);
  // Below the 4.0e9 limit, the product times 1e6 stays under 2^53, where a double still holds
  // every whole number.
  const double scaled = value * factor;
  // Beyond this a double keeps no millionths of the product to look at.
  if (!(std::fabs(scaled) < 4.0e9)) return std::isfinite(scaled) ? std::round(scaled) / factor : value;
  // 1.15 * 10 is 11.499999999999998 in binary, 11.5 to the reader: round
  // the product's nearest millionth, the decimal it stands for, not its
  // last bit.
  const double rounded = std::round(std::nearbyint(scaled * 1e6) / 1e6);
  // For 1.15 and one decimal, 11.499999999999998 has become 11.5 and then 12, giving 1.2.
  const double result = rounded / factor;
  return result == 0 ? 0.0 : result;  // no -0 in a published value
}

double Scaling::Value(double raw) const {
  if (invert) return raw == 0 ? 1 : 0;
  if (!std::isfinite(raw)) return raw;
  return RoundDecimals(raw * scale + offset, precision);
}

double Scaling::Raw(double value) const {
  if (!std::isfinite(value)) return std::nan("");
  if (invert) return value == 0 ? 1 : 0;
  // With scale 0.1 and offset -40, 11.2 gives 51.2 / 0.1, so 512 counts.
  const double raw = std::round((value - offset) / scale);
  // Dividing by a very small scale can overflow even for a finite value.
  return std::isfinite(raw) ? raw : std::nan("");
}

std::string ScalingProblem(const Scaling& scaling) {
  if (!std::isfinite(scaling.scale) || scaling.scale == 0) return "scale must be a finite number other than 0";
  if (!std::isfinite(scaling.offset)) return "offset must be a finite number";
  // -1 passes because it means unrounded.
  if (scaling.precision < -1 || scaling.precision > Scaling::MaxPrecision) {
    return "precision must be 0 to " + std::to_string(Scaling::MaxPrecision);
  }
  return {};
}

std::optional<UnitScaling> ScalingOption(const Args& args, std::string_view command) {
  if (!args.Has("scale") && !args.Has("offset") && !args.Has("precision") && !args.Has("unit")) return std::nullopt;
  UnitScaling u;
  if (args.Has("scale")) u.scaling.scale = args.Number("scale");
  if (args.Has("offset")) u.scaling.offset = args.Number("offset");
  if (args.Has("precision")) u.scaling.precision = args.Int("precision");
  if (args.Has("unit")) u.unit = args.Text("unit");
  if (const std::string why = ScalingProblem(u.scaling); !why.empty()) {
    throw UsageError("korvane " + std::string(command) + ": " + why);
  }
  return u;
}

}  // namespace korvane::cli
