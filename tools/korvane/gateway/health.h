// SPDX-License-Identifier: MIT
// What GET /healthz answers: 200 when the broker (if one is configured) is
// connected and every line is open, 503 otherwise; the JSON body says which
// and names each thing that is wrong, e.g.
//   {"status":"ok","broker":"connected","lines":[{"name":"plant","open":true}]}
//   {"status":"unhealthy","problems":["line yard (/dev/ttyUSB1) is not open"],...}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/statistics.h"

namespace korvane::cli::serve {

inline constexpr std::string_view HealthContentType = "application/json";

struct Health {
  int http_status = 200;              // 200 or 503
  std::vector<std::string> problems;  // in words; empty when healthy
  std::string body;                   // JSON
};

Health CheckHealth(const Snapshot& snapshot);

}  // namespace korvane::cli::serve
