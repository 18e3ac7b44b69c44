// SPDX-License-Identifier: MIT
// Pieces of korvane watch that stand on their own.
#pragma once

#include <span>
#include <string>

namespace korvane::cli {

// One Unicode block (U+2581..U+2588) per value, scaled from the lowest value
// to the highest; a flat series is drawn at mid height.
std::string Sparkline(std::span<const double> values);

}  // namespace korvane::cli
