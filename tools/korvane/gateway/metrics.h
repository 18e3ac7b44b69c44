// SPDX-License-Identifier: MIT
// The gateway's counters in Prometheus' text exposition format 0.0.4, what
// GET /metrics answers: every series named korvane_..., its HELP and TYPE,
// label values escaped. Series are the configuration's lines, modules and
// operations (a Snapshot holds nothing else), so a scrape's size is fixed by
// the configuration.
#pragma once

#include <string>
#include <string_view>

#include "gateway/statistics.h"

namespace korvane::cli::serve {

// The Content-Type of RenderMetrics' text.
inline constexpr std::string_view MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string RenderMetrics(const Snapshot& snapshot);

// A label value as the format writes it between its quotes: backslash,
// double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace korvane::cli::serve
